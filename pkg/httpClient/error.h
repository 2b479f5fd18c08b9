// The errors for HTTP responses whose status is not the one asked for.
//
// Thread safety: plain values and pure functions.
#pragma once

#include <string_view>

#include "pkg/runtime/error.h"

namespace segmill::httpClient {

struct HttpError {
  int Code = 0;
};

// An Error carrying HttpError{code}, with the message "httpClient <code>".
Error NewHttpError(int code);

// The standard reason phrase of `code` ("Not Found"), or empty text for a
// code without one.
std::string_view StatusText(int code);

// The error of a request answered with a failing status, naming both:
// "GET <url>: 404 Not Found" ("GET <url>: 599" for a code without a phrase).
// It wraps NewHttpError(code), so IsHTTPStatus finds the code.
Error NewHttpStatusError(std::string_view url, int code);

// True when `err` is, or wraps, an HttpError with `code`.
bool IsHTTPStatus(const Error& err, int code);

}  // namespace segmill::httpClient
