/*
 * Builds errors that carry a ResponseError as payload. The variants differ in where the cause
 * goes: into the record as well, or only beside it.
 */
#include "entity/response_error.h"

#include <utility>

namespace kelvra::entity {

base::Error ResponseError::ToError() const {
  std::string text = ERR ? ERR->text() : Message;
  return base::Error::WithPayload(std::move(text), *this, ERR);
}

base::Error NewMsg(std::string message) {
  ResponseError r;
  r.Message = std::move(message);
  return r.ToError();
}

base::Error WrapMsg(std::string_view prefix, base::Error cause) {
  ResponseError r;
  r.Message = std::string(prefix) + cause.text();
  // Copied out first, because the record is moved away in the same call that needs the text.
  std::string text = r.Message;
  return base::Error::WithPayload(std::move(text), std::move(r), std::move(cause));
}

base::Error WrapResponseWithField(int64_t code, std::string message, int64_t statusCode,
                                  std::optional<base::Error> cause, std::string field,
                                  nlohmann::json data) {
  return ResponseError{code, std::move(message), statusCode, std::move(cause), std::move(field),
                       std::move(data)}
      .ToError();
}

}  // namespace kelvra::entity
