// Values of entry fields and the fields themselves.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kelvra::logger {

// A value that brings its own forms: `text` for text entries (quoted there by
// the usual rule) and `json` for JSON entries, written as it is and so expected
// to be valid JSON. An empty `json` writes `text` as a JSON string.
struct AnyValue {
  std::string text{};
  std::string json{};
};

// The value of one field: a number, a boolean, a text, a duration or an
// AnyValue. Errors are kept as their text.
class Value {
 public:
  Value(bool v) : v_(v) {}  // NOLINT: values convert implicitly, like the arguments of a format
  template <std::signed_integral T>
  Value(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Value(T v) : v_(static_cast<uint64_t>(v)) {}  // NOLINT
  template <std::floating_point T>
  Value(T v) : v_(static_cast<double>(v)) {}                  // NOLINT
  Value(std::string v) : v_(std::move(v)) {}                  // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}           // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                // NOLINT
  Value(const base::Error& e) : v_(e.text()) {}               // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(AnyValue v) : v_(std::move(v)) {}  // NOLINT

  // The text form, unquoted: decimal numbers, true/false, "1.5s" for durations.
  std::string Text() const;
  // The text form as a text entry writes it: quoted when it needs quoting.
  void AppendText(std::string& out) const;
  // The JSON form: numbers as JSON numbers (durations in nanoseconds), texts as strings.
  void AppendJSON(std::string& out) const;

 private:
  std::variant<bool, int64_t, uint64_t, double, std::string, std::chrono::nanoseconds, AnyValue> v_;
};

struct Field {
  std::string key;
  Value value;
};

using Fields = std::vector<Field>;

}  // namespace kelvra::logger
