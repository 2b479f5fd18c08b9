/*
 * Builds errors for failing HTTP statuses so that callers can test them by code instead of by
 * message text. A status error has two layers: the inner one carries the code as an HttpError
 * payload, and the outer one puts the URL and reason phrase in its message and keeps the inner one
 * as its cause. The check function later looks for that payload and compares codes. The phrase
 * table is constant, so no call depends on an earlier one.
 */
#include "pkg/httpClient/error.h"

#include <fmt/format.h>

namespace segmill::httpClient {

namespace {

struct Phrase {
  int code;
  std::string_view text;
};

// The client and server error statuses of the HTTP standard.
constexpr Phrase kPhrases[] = {
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {511, "Network Authentication Required"},
};

}  // namespace

Error NewHttpError(int code) {
  return Error::WithPayload(HttpError{code}, fmt::format("httpClient {}", code));
}

std::string_view StatusText(int code) {
  // A code missing from the table, such as 418 or anything below 400, falls out of the loop and
  // gives an empty view, which NewHttpStatusError tests to choose its format. Returned texts are
  // string literals and never expire.
  for (const Phrase& p : kPhrases) {
    if (p.code == code) return p.text;
  }
  return {};
}

Error NewHttpStatusError(std::string_view url, int code) {
  const std::string_view text = StatusText(code);
  return Error::WithCause(text.empty() ? fmt::format("GET {}: {}", url, code)
                                       : fmt::format("GET {}: {} {}", url, code, text),
                          NewHttpError(code));
}

bool IsHTTPStatus(const Error& err, int code) {
  const HttpError* e = err.As<HttpError>();
  // A null pointer means no HttpError was found and has to be ruled out before the code is read.
  return e != nullptr && e->Code == code;
}

}  // namespace segmill::httpClient
