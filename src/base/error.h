// Error values and Result<T>: how every failure travels between components.
//
// An Error is an immutable value: its text, an optional cause (the error it
// wraps, kept so callers can inspect it) and an optional typed payload (for
// example the fields of a platform response error). Copies share their data.
#pragma once

#include <any>
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kelvra::base {

class Error {
 public:
  explicit Error(std::string text) : data_(std::make_shared<Data>(Data{std::move(text), {}, {}})) {}

  // An error with the given text that keeps `cause` (text is not derived from it).
  Error(std::string text, Error cause)
      : data_(std::make_shared<Data>(
            Data{std::move(text), std::make_shared<const Error>(std::move(cause)), {}})) {}

  // prefix + cause's text, keeping the cause: the usual "step failed:%w" wrap.
  static Error Wrap(std::string_view prefix, Error cause) {
    std::string text(prefix);
    text += cause.text();
    return Error(std::move(text), std::move(cause));
  }

  // An error carrying a typed payload, optionally wrapping a cause.
  template <typename P>
  static Error WithPayload(std::string text, P payload, std::optional<Error> cause = std::nullopt) {
    Error e(std::move(text));
    auto data = std::make_shared<Data>(*e.data_);
    if (cause) data->cause = std::make_shared<const Error>(std::move(*cause));
    data->payload = std::make_shared<const std::any>(std::move(payload));
    e.data_ = std::move(data);
    return e;
  }

  const std::string& text() const { return data_->text; }
  const std::string& what() const { return data_->text; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return data_->cause.get(); }

  // This error's own payload of type P, or nullptr.
  template <typename P>
  const P* payload() const {
    return data_->payload ? std::any_cast<P>(data_->payload.get()) : nullptr;
  }

  // The first payload of type P along the cause chain (this error first), or nullptr.
  template <typename P>
  const P* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const P* p = e->payload<P>()) return p;
    }
    return nullptr;
  }

  // True when `pred` holds for this error or any error it wraps.
  template <typename Pred>
  bool Any(Pred pred) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (pred(*e)) return true;
    }
    return false;
  }

 private:
  struct Data {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const std::any> payload;
  };
  std::shared_ptr<const Data> data_;
};

// The error side of a Result, as std::unexpected is for std::expected.
class Unexpected {
 public:
  explicit Unexpected(Error e) : error_(std::move(e)) {}
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
};

// A value or an Error; a small stand-in for std::expected<T, Error>.
//
// An Error converts to a failed Result of any type, so a failure is passed
// along as `if (!x) return x.error();` whatever the two Results hold. No value
// type may itself be made from an Error, so the conversion is never ambiguous.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_constructible_v<T, const Error&>, "a Result's value must not be made from an Error");

 public:
  using value_type = T;

  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, Unexpected>>>
  Result(U&& value) : value_(std::forward<U>(value)) {}  // NOLINT: implicit like expected
  Result(Unexpected u) : error_(std::move(u).error()) {}  // NOLINT
  Result(Error e) : error_(std::move(e)) {}  // NOLINT: a failure passed along

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return *value_; }
  const T& value() const& { assert(has_value()); return *value_; }
  T&& value() && { assert(has_value()); return std::move(*value_); }
  const Error& error() const { assert(!has_value()); return *error_; }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& other) const& { return has_value() ? *value_ : T(std::forward<U>(other)); }

 private:
  std::optional<T> value_;
  std::optional<Error> error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unexpected u) : error_(std::move(u).error()) {}  // NOLINT
  Result(Error e) : error_(std::move(e)) {}  // NOLINT: a failure passed along

  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const { assert(!has_value()); return *error_; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Unexpected Fail(std::string text) { return Unexpected(Error(std::move(text))); }
inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }

}  // namespace kelvra::base
