// The error for an HTTP response whose status is not 200.
//
// Thread safety: plain values and pure functions.
#pragma once

#include "pkg/runtime/error.h"

namespace segmill::httpClient {

struct HttpError {
  int Code = 0;
};

// An Error carrying HttpError{code}, with the message "httpClient <code>".
Error NewHttpError(int code);

// True when `err` is, or wraps, an HttpError with `code`.
bool IsHTTPStatus(const Error& err, int code);

}  // namespace segmill::httpClient
