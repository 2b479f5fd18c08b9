// HTTP GET over libcurl, for playlists and segments.
//
// Each request runs on the calling thread, on a libcurl multi handle that the
// call waits on, so that the request's Context ends it at once: cancelling the
// context wakes the wait, and its deadline bounds the whole transfer. Bodies
// stream straight into a ResponseSink; only GetText, meant for small bodies
// such as playlists, collects one in memory.
//
// A Client keeps finished transfer handles, together with their open
// connections, and hands them to the next request on any thread, so that a
// poller and its segment threads reuse connections instead of opening one per
// request. DNS answers and TLS sessions are shared by all of a Client's
// requests. Only http and https URLs are fetched, also as redirect targets.
//
// Thread safety: a Client is safe for concurrent use by many threads; it must
// outlive the requests running on it. A ResponseSink is called only from the
// thread that called Get.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

namespace segmill::http {

struct Header {
  std::string name;
  std::string value;
};

struct RequestOptions {
  // A connection attempt or a transfer that moves no byte for this long ends
  // with an error "no progress for <time>"; so does one averaging under
  // 1 byte/s over this time (counted in whole seconds). Zero: no limit.
  Duration stall_timeout{0};
};

// Receives the final response, after redirects.
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once, before any body byte, also when the body is empty. An error
  // aborts the transfer and Get returns it as the cause of its own error.
  virtual Status Begin(int status) = 0;
  // Body pieces as they arrive. An error aborts the transfer, as for Begin.
  virtual Status Write(std::string_view data) = 0;
};

struct Response {
  int status = 0;
  int64_t body_bytes = 0;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fetches `url`, following up to 10 redirects. Any HTTP status is a result,
  // not an error; errors are failures to get a complete response, worded
  // `Get "<url>": <reason>`. When `ctx` ends first, the error ends with
  // "context canceled" or "context deadline exceeded" and keeps the context's
  // error as its cause. After an error the sink may hold part of a body: a
  // connection lost mid-body is an error, never a short success.
  Result<Response> Get(const Context& ctx, const std::string& url,
                       const std::vector<Header>& headers, ResponseSink& sink,
                       const RequestOptions& options = {});

  // Fetches a small body into memory: the status and the body. A body larger
  // than `max_bytes` ends the transfer with an error.
  Result<std::pair<int, std::string>> GetText(const Context& ctx, const std::string& url,
                                              const std::vector<Header>& headers,
                                              const RequestOptions& options = {},
                                              size_t max_bytes = size_t{16} << 20);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace segmill::http
