// ResponseError: the platform's error record, as its services answer it and
// as the platform API client and the configuration decryption report failures.
//
// It travels as the typed payload of a base::Error. The error's text is the
// cause's text when a cause (`ERR`) is set, otherwise `Message`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace kelvra::entity {

struct ResponseError {
  int64_t Code = 0;            // the platform's result code
  std::string Message;
  int64_t StatusCode = 0;      // HTTP-style status
  std::optional<base::Error> ERR;
  std::string Field;
  nlohmann::json Data;         // any value; null when unset

  // The error carrying this record as its payload (and ERR as its cause).
  base::Error ToError() const;
};

// An error whose record holds only `message`.
base::Error NewMsg(std::string message);

// NewMsg(prefix + cause's text) that keeps `cause` for inspection
// (base::IsDeadlineExceeded, As<P>): the record itself wraps nothing, so its
// `ERR` stays unset and the text is its message.
base::Error WrapMsg(std::string_view prefix, base::Error cause);

// An error whose record holds every field.
base::Error WrapResponseWithField(int64_t code, std::string message, int64_t statusCode,
                                  std::optional<base::Error> cause, std::string field,
                                  nlohmann::json data);

// The record carried by `err` or one of its causes, or nullptr.
inline const ResponseError* AsResponseError(const base::Error& err) { return err.As<ResponseError>(); }

}  // namespace kelvra::entity
