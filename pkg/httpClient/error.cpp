#include "pkg/httpClient/error.h"

#include <fmt/format.h>

namespace segmill::httpClient {

Error NewHttpError(int code) {
  return Error::WithPayload(HttpError{code}, fmt::format("httpClient {}", code));
}

bool IsHTTPStatus(const Error& err, int code) {
  const HttpError* e = err.As<HttpError>();
  return e != nullptr && e->Code == code;
}

}  // namespace segmill::httpClient
