// HTTP GET over libcurl, for playlists and segments.
//
// A Client drives all of its transfers from one thread of its own, on one
// libcurl multi handle, the way curl's parallel mode does: bodies stream
// straight into a ResponseSink on that thread, connections are kept and reused
// across requests, and no request costs a thread or a hand-off per piece of
// body. Requests start asynchronously (Start, with a completion run on the
// client's thread) or block their caller (Get, GetText); either way the
// request's Context ends it at once when cancelled, and its deadline bounds
// the whole transfer. At most `max_host_connections` transfers run at once per
// origin host; the others wait their turn, without their no-progress clock
// running. Only http and https URLs are fetched, also as redirect targets.
//
// The client's thread also runs timers (At), so that work driven by transfer
// completions (retries, the next poll) needs no thread of its own.
//
// A Session holds what every request of a run carries: its headers and its
// cookie jar (libcurl's cookie engine), shared by all the clients given the
// session, so that a cookie the master's answer sets is sent with the
// segments fetched on another client's thread. Proxies come from libcurl's
// standard variables (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY). Header
// values and cookies appear in no error text.
//
// Thread safety: a Client is safe for concurrent use by many threads; its
// destructor ends what is still running (completions see an error) and joins
// its thread. Completions, timers and sinks run on the client's thread and
// must not block: Get and GetText must not be called from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"

namespace segmill::http {

struct Header {
  std::string name;
  std::string value;
};

// The first status that says a request failed (400 and above).
inline constexpr int kFirstErrorStatus = 400;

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
  // Whether a final status of 400 or more reaches the sink as a response
  // (true) or ends the request with the error "GET <url>: 404 Not Found",
  // which carries an httpClient::HttpError; then the sink sees neither Begin
  // nor the body. A sink that collects a document says false, so that no
  // error page is ever read as the document.
  virtual bool TakesErrorStatus() const { return true; }
};

// Collects a small body in memory; a body past `max_bytes` is an error. It
// takes error statuses as responses unless `takes_error_status` is false.
class TextSink : public ResponseSink {
 public:
  explicit TextSink(size_t max_bytes, bool takes_error_status = true)
      : max_bytes_(max_bytes), takes_error_status_(takes_error_status) {}
  Status Begin(int) override { return Ok(); }
  Status Write(std::string_view data) override;
  bool TakesErrorStatus() const override { return takes_error_status_; }
  std::string Take() { return std::move(text_); }

 private:
  size_t max_bytes_;
  bool takes_error_status_;
  std::string text_;
};

struct Response {
  int status = 0;
  int64_t body_bytes = 0;
};

struct SessionOptions {
  // Sent with every request, before its own headers; a request header of the
  // same name (letter case aside) takes the place of one of these.
  std::vector<Header> headers;
  // A Netscape cookie file the jar starts from; empty for an empty jar.
  std::string cookie_file;
};

class Session {
 public:
  // Use OpenSession.
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::vector<Header>& Headers() const;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  friend Result<std::shared_ptr<Session>> OpenSession(SessionOptions options);
  std::unique_ptr<Impl> impl_;
};

// Checks the headers (an error names the header, never its value) and fills
// the jar from the cookie file.
Result<std::shared_ptr<Session>> OpenSession(SessionOptions options);

struct ClientOptions {
  // Transfers running at once to one host (scheme, name and port).
  int max_host_connections = 16;
  // The run's headers and cookies; none when null.
  std::shared_ptr<const Session> session{};
};

// What a request ended with; runs once, on the client's thread.
using Completion = std::function<void(Result<Response>)>;

class Client {
 public:
  Client();
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts fetching `url`, following up to 10 redirects, and calls `done` on
  // the client's thread when it ends, with the response or the error (worded
  // as for Get). The transfer starts no earlier than `not_before`. `sink` must
  // stay alive until `done` has been called.
  void Start(const Context& ctx, const std::string& url, const std::vector<Header>& headers,
             ResponseSink& sink, const RequestOptions& options, Completion done,
             Clock::time_point not_before = {});

  // Runs `fn` on the client's thread at `when` (at once when past). Timers
  // still pending when the client is destroyed are dropped unrun.
  void At(Clock::time_point when, std::function<void()> fn);

  // Fetches `url`, following up to 10 redirects. Any HTTP status is a result,
  // not an error; errors are failures to get a complete response, worded
  // `Get "<url>": <reason>`. When `ctx` ends first, the error ends with
  // "context canceled" or "context deadline exceeded" and keeps the context's
  // error as its cause. After an error the sink may hold part of a body: a
  // connection lost mid-body is an error, never a short success.
  Result<Response> Get(const Context& ctx, const std::string& url,
                       const std::vector<Header>& headers, ResponseSink& sink,
                       const RequestOptions& options = {});

  // Fetches a small body into memory: the status and the body. A status of
  // 400 or more is an error, "GET <url>: 404 Not Found" (with an
  // httpClient::HttpError in its chain), and its body is dropped. A body
  // larger than `max_bytes` ends the transfer with an error.
  Result<std::pair<int, std::string>> GetText(const Context& ctx, const std::string& url,
                                              const std::vector<Header>& headers,
                                              const RequestOptions& options = {},
                                              size_t max_bytes = size_t{16} << 20);

  // Whether the caller is the client's own thread.
  bool OnClientThread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace segmill::http
