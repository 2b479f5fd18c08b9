// Asio's handler fences are std::atomic_thread_fence, which g++ warns the
// thread sanitizer cannot model; the strands and the reactor's mutexes give
// the ordering it checks, so the warning says nothing about this code.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "pkg/health/server.h"

// Asio in Boost 1.74 uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/health/metrics.h"
#include "pkg/logging/logging.h"

namespace segmill::health {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Two threads keep a slow /status (a provider waiting on a lock) from holding
// up /healthz, while staying small: sessions are asynchronous, so the count
// never needs to follow the number of connections.
constexpr int kIoThreads = 2;
// Requests carry nothing but a line and a few headers; the limits only stop a
// misbehaving client from making a session hold unbounded memory.
constexpr uint32_t kHeaderLimit = 64 * 1024;
constexpr uint64_t kBodyLimit = 1024 * 1024;
constexpr int kAcceptBatch = 64;
constexpr auto kAcceptRetryMin = std::chrono::milliseconds(5);
constexpr auto kAcceptRetryMax = std::chrono::milliseconds(1000);
// After a forced close, how long in-flight handlers get to notice it before
// the I/O threads are stopped outright.
constexpr auto kForcedCloseGrace = std::chrono::seconds(1);

class Session;

// Takes registry snapshots on a thread of its own. A snapshot calls the
// transfer providers, which may wait on the transfer queue's lock; on an I/O
// thread that would stall every connection served there, /healthz included.
// Requests that arrive while a snapshot is being taken wait for the next one,
// which then serves them all: any number of them cost at most two snapshots.
class Snapshotter {
 public:
  using Callback = std::function<void(std::shared_ptr<const Snapshot>)>;

  explicit Snapshotter(Registry& registry)
      : registry_(registry), thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~Snapshotter() { Stop(); }
  Snapshotter(const Snapshotter&) = delete;
  Snapshotter& operator=(const Snapshotter&) = delete;

  // `done` runs on the snapshot thread and must only hand the result on.
  void Request(Callback done) {
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(done));
    wake_.notify_one();
  }

  // Answers what is waiting, then ends the thread. A provider that never
  // returns keeps this waiting with it.
  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  void Run(std::stop_token stop) {
    for (;;) {
      std::vector<Callback> batch;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, stop, [&] { return !waiting_.empty(); });
        if (waiting_.empty()) return;  // stop requested
        batch.swap(waiting_);
      }
      auto snapshot = std::make_shared<const Snapshot>(registry_.TakeSnapshot());
      for (Callback& done : batch) done(snapshot);
    }
  }

  Registry& registry_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<Callback> waiting_;  // guarded by mu_
  std::jthread thread_;            // last: started once the rest exists
};

// What the handle, the acceptor and every session share. Sessions hold it
// by shared_ptr, so it outlives the last of them whatever the order of
// teardown.
struct Core {
  Core(Registry& r, ServerOptions o) : registry(r), options(o), snapshots(r) {}

  Registry& registry;
  const ServerOptions options;
  Snapshotter snapshots;
  // Set once, when shutdown begins: sessions stop keeping connections alive.
  std::atomic<bool> stopping{false};

  std::mutex mu;
  std::condition_variable drained;
  std::unordered_map<const Session*, std::weak_ptr<Session>> sessions;  // guarded by mu
  // Sessions waiting for a request, longest waiting first; guarded by mu.
  std::list<const Session*> idle;
  std::unordered_map<const Session*, std::list<const Session*>::iterator> idle_pos;
  // Set by the acceptor when it stopped at the cap; guarded by mu.
  bool acceptor_waiting = false;
  // Restarts the acceptor; set before serving starts, then only read.
  std::function<void()> resume_accept;

  void Register(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu);
    sessions.emplace(s.get(), s);
  }
  void Unregister(const Session* s) {
    bool resume = false;
    {
      std::lock_guard lock(mu);
      sessions.erase(s);
      RemoveIdleLocked(s);
      if (sessions.empty()) drained.notify_all();
      if (acceptor_waiting && sessions.size() < options.max_connections && !stopping.load()) {
        acceptor_waiting = false;
        resume = true;
      }
    }
    if (resume) resume_accept();
  }
  void MarkIdle(const Session* s) {
    bool resume = false;
    {
      std::lock_guard lock(mu);
      if (!idle_pos.contains(s)) idle_pos.emplace(s, idle.insert(idle.end(), s));
      // An acceptor stopped at the cap with nothing to close has one now.
      if (acceptor_waiting && !stopping.load()) {
        acceptor_waiting = false;
        resume = true;
      }
    }
    if (resume) resume_accept();
  }
  void MarkBusy(const Session* s) {
    std::lock_guard lock(mu);
    RemoveIdleLocked(s);
  }

  // Whether the acceptor may take another connection now. At the cap, with
  // a connection known to be waiting (`someone_waits`), it picks the longest
  // idle session to close, and the acceptor waits for Unregister or MarkIdle
  // to call it back.
  enum class Slot { kFree, kWaitReadable, kWaitCallback };
  Slot TakeSlot(bool someone_waits, std::shared_ptr<Session>& evict) {
    std::lock_guard lock(mu);
    if (sessions.size() < options.max_connections) return Slot::kFree;
    if (!someone_waits) return Slot::kWaitReadable;
    acceptor_waiting = true;
    if (!idle.empty()) {
      const Session* oldest = idle.front();
      RemoveIdleLocked(oldest);
      if (auto it = sessions.find(oldest); it != sessions.end()) evict = it->second.lock();
    }
    return Slot::kWaitCallback;
  }

  std::vector<std::shared_ptr<Session>> Live() {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard lock(mu);
    out.reserve(sessions.size());
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }
  bool WaitDrained(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    return drained.wait_until(lock, deadline, [&] { return sessions.empty(); });
  }

 private:
  void RemoveIdleLocked(const Session* s) {
    if (auto it = idle_pos.find(s); it != idle_pos.end()) {
      idle.erase(it->second);
      idle_pos.erase(it);
    }
  }
};

// The path of a request target: origin-form ("/status?x=1") or absolute-form
// ("http://host/status"), without query or fragment.
std::string_view PathOf(std::string_view target) {
  if (!target.empty() && target.front() != '/') {
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  auto end = target.find_first_of("?#");
  if (end != std::string_view::npos) target = target.substr(0, end);
  return target;
}

using Response = http::response<http::string_body>;

enum class SnapshotView { kNone, kJSON, kMetrics };

SnapshotView ViewOf(std::string_view path) {
  if (path == "/status") return SnapshotView::kJSON;
  if (path == "/metrics") return SnapshotView::kMetrics;
  return SnapshotView::kNone;
}

// The answer to /status or /metrics; the snapshot was taken without holding
// anything that this encoding could delay.
Response SnapshotResponse(SnapshotView view, const Snapshot& snap, unsigned version) {
  Response res{http::status::ok, version};
  try {
    if (view == SnapshotView::kMetrics) {
      res.set(http::field::content_type,
              beast::string_view(kMetricsContentType.data(), kMetricsContentType.size()));
      res.body() = ToMetrics(snap);
    } else {
      std::string body = ToJSON(snap);
      body += '\n';
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(body);
    }
  } catch (const std::exception& e) {
    res.result(http::status::internal_server_error);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(e.what()) + "\n";
  }
  return res;
}

// The answers that need no snapshot.
Response StaticResponse(std::string_view path, unsigned version) {
  Response res{http::status::ok, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (path == "/healthz") {
    res.body() = "ok";
  } else {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = std::string(StatusPage());
  }
  return res;
}

// One connection. Every handler runs on the socket's strand, so the state
// below needs no lock; other threads reach it only by posting to that strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Core> core)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), core_(std::move(core)) {}
  ~Session() { core_->Unregister(this); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Run() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // Closes the connection if it is between requests; a request being read or
  // answered is left to finish, and its connection closes after the answer.
  void CloseIfIdle() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->Close();
    });
  }

  void ForceClose() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

 private:
  // A connection counts as idle only while nothing of a next request has
  // arrived. Waiting for readability without a read lets a shutdown tell such
  // connections apart from ones that have started sending (which may finish).
  void WaitForRequest() {
    error_code ec;
    if (buffer_.size() > 0 || socket_.available(ec) > 0) {
      // (Part of) a request is already here: not idle, so never a candidate
      // for closing to make room, however busy the server is.
      ReadRequest();
      return;
    }
    if (core_->stopping.load()) {
      Close();
      return;
    }
    idle_ = true;
    core_->MarkIdle(this);
    ArmTimer();
    AwaitReadable();
  }

  // The idle wait. Its timer runs from when the connection went idle.
  void AwaitReadable() {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      if (!ec && self->NothingArrived()) {
        // Woken with nothing to read: still idle, as it was.
        self->AwaitReadable();
        return;
      }
      self->idle_ = false;
      self->core_->MarkBusy(self.get());
      if (ec) {
        self->Close();
        return;
      }
      self->ReadRequest();
    });
  }

  // The readiness a wait reports can be stale: on a busy server, where idle
  // connections are closed and new ones taken all the time, a wait sometimes
  // ends with nothing on the connection. Taken for a request, that left the
  // connection waiting in a read, neither idle nor closable, and a shutdown
  // waited its whole timeout for it. A peek tells the two apart: bytes or the
  // end of the stream are something to read, "would block" is nothing.
  bool NothingArrived() {
    char byte = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }

  // Every wait on the client is bounded by the idle timeout: a client that
  // sends nothing, trickles a request or does not read its answer gives its
  // descriptor back after that long.
  void ArmTimer() {
    timer_.expires_after(core_->options.idle_timeout);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->Close();
    });
  }

  void ReadRequest() {
    ArmTimer();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (ec == http::error::header_limit) {
      Reject(http::status::request_header_fields_too_large);
      return;
    }
    if (ec == http::error::body_limit) {
      Reject(http::status::payload_too_large);
      return;
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
      Close();  // the client went away
      return;
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      Reject(http::status::bad_request);  // malformed request
      return;
    }
    if (ec) {
      Close();
      return;
    }
    const auto& req = parser_->get();
    std::string_view path = PathOf(std::string_view(req.target().data(), req.target().size()));
    SnapshotView view = ViewOf(path);
    if (view == SnapshotView::kNone) {
      Answer(StaticResponse(path, req.version()));
      return;
    }
    // The wait for the snapshot is the server's, not the client's.
    timer_.cancel();
    core_->snapshots.Request([self = shared_from_this(), view,
                              version = req.version()](std::shared_ptr<const Snapshot> snap) {
      asio::post(self->socket_.get_executor(), [self, view, version, snap = std::move(snap)] {
        if (self->socket_.is_open()) self->Answer(SnapshotResponse(view, *snap, version));
      });
    });
  }

  // Completes the response to the request in parser_ and sends it.
  void Answer(Response res) {
    const auto& req = parser_->get();
    res.keep_alive(req.keep_alive() && !core_->stopping.load());
    if (req.method() == http::verb::head) {
      // Headers as for GET, without the body.
      res.content_length(res.body().size());
      res.body().clear();
    } else {
      res.prepare_payload();
    }
    Write(std::move(res));
  }

  void Reject(http::status status) {
    Response res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(http::obsolete_reason(status)) + "\n";
    res.keep_alive(false);
    res.prepare_payload();
    Write(std::move(res));
  }

  void Write(Response res) {
    ArmTimer();
    response_ = std::move(res);
    http::async_write(socket_, response_, [self = shared_from_this()](error_code ec, size_t) {
      bool keep = self->response_.keep_alive();
      self->response_ = {};
      if (ec || !keep) {
        self->Close();
        return;
      }
      self->WaitForRequest();
    });
  }

  void Close() {
    idle_ = false;
    core_->MarkBusy(this);
    timer_.cancel();
    if (!socket_.is_open()) return;
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<Core> core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response response_;
  bool idle_ = false;
};

bool IsTemporaryAcceptError(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:  // firewall rules can refuse single connections
      return true;
    default:
      return false;
  }
}

// "prefix: cause", keeping the cause in the chain.
Error Prefixed(std::string prefix, const Error& cause) {
  prefix += ": ";
  prefix += cause.Message();
  return Error::WithCause(std::move(prefix), cause);
}

// Lower-case reason of an error code, the way the rest of the program words
// operating-system errors.
Error FromErrorCode(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return Error::FromErrno(ec.value());
  return Error(ec.message());
}

struct ListenTarget {
  std::vector<tcp::endpoint> candidates;  // tried in order until one opens
};

Result<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return 0;  // "host:" means any free port
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) {
    return Fail(fmt::format("unknown port {}", text));
  }
  return static_cast<uint16_t>(value);
}

}  // namespace

std::string PageUrl(std::string_view addr, uint16_t port) {
  const size_t colon = addr.rfind(':');
  std::string_view host = colon == std::string_view::npos ? "" : addr.substr(0, colon);
  if (host.empty() || host == "0.0.0.0" || host == "[::]" || host == "::") host = "localhost";
  return fmt::format("http://{}:{}/", host, port);
}

namespace {

// "host:port", "[v6]:port" or ":port".
Result<ListenTarget> ResolveListenAddr(asio::io_context& ioc, const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return Fail(fmt::format("address {}: missing port in address", addr));
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto port = ParsePort(std::string_view(addr).substr(colon + 1));
  if (!port) return Fail(port.error());

  ListenTarget target;
  if (host.empty()) {
    // Every interface: one dual-stack IPv6 socket where the machine has
    // IPv6, plain IPv4 otherwise.
    target.candidates.emplace_back(asio::ip::address_v6::any(), *port);
    target.candidates.emplace_back(asio::ip::address_v4::any(), *port);
    return target;
  }
  error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    target.candidates.emplace_back(address, *port);
    return target;
  }
  tcp::resolver resolver(ioc);
  auto results = resolver.resolve(host, std::to_string(*port), tcp::resolver::passive, ec);
  if (ec || results.empty()) {
    return Fail(fmt::format("lookup {}: {}", host, ec ? ec.message() : "no such host"));
  }
  // Prefer IPv4 for names such as "localhost" that resolve to both families.
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) target.candidates.push_back(r.endpoint());
  }
  for (const auto& r : results) {
    if (r.endpoint().address().is_v6()) target.candidates.push_back(r.endpoint());
  }
  return target;
}

// Opens, binds and listens, trying the candidates in order; an address family
// the machine lacks moves on to the next, any other failure is final.
Status Listen(tcp::acceptor& acceptor, const ListenTarget& target, const std::string& addr) {
  for (size_t i = 0; i < target.candidates.size(); ++i) {
    const tcp::endpoint& ep = target.candidates[i];
    bool last = i + 1 == target.candidates.size();
    error_code ec;
    // Opened close-on-exec: a child the program runs (ffmpeg, net) must not
    // inherit the listener, or the port would keep taking connections that
    // nobody answers after the server stopped.
    int fd =
        ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
      int err = errno;
      if (!last && err == EAFNOSUPPORT) continue;
      return Fail(Prefixed(fmt::format("listen tcp {}: socket", addr), Error::FromErrno(err)));
    }
    acceptor.assign(ep.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      return Fail(Prefixed(fmt::format("listen tcp {}: socket", addr), FromErrorCode(ec)));
    }
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    // Lets a restarted process bind again while old connections linger in
    // TIME_WAIT; a port with a live listener still reports "address in use".
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      if (!last && ec == boost::system::errc::address_not_available) continue;
      return Fail(Prefixed(fmt::format("listen tcp {}: bind", addr), FromErrorCode(ec)));
    }
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor.close(ignored);
      return Fail(Prefixed(fmt::format("listen tcp {}: listen", addr), FromErrorCode(ec)));
    }
    return Ok();
  }
  return Fail(fmt::format("listen tcp {}: no address to listen on", addr));
}

}  // namespace

struct Server::Impl {
  Impl(Registry& registry, ServerOptions options)
      : core(std::make_shared<Core>(registry, options)),
        acceptor_strand(asio::make_strand(ioc)),
        acceptor(acceptor_strand),
        retry_timer(acceptor_strand) {}

  // Declared first so that it is destroyed last, after everything bound to it.
  asio::io_context ioc{kIoThreads};
  std::shared_ptr<Core> core;
  asio::strand<asio::io_context::executor_type> acceptor_strand;
  tcp::acceptor acceptor;          // used only on acceptor_strand once serving
  asio::steady_timer retry_timer;  // likewise
  std::chrono::milliseconds retry_delay{0};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  uint16_t port = 0;
  tcp protocol = tcp::v4();

  std::mutex threads_mu;
  std::condition_variable threads_cv;
  int threads_running = 0;  // guarded by threads_mu

  std::mutex stop_mu;
  bool stopped = false;  // guarded by stop_mu

  void StartThreads() {
    core->resume_accept = [this] { asio::post(acceptor_strand, [this] { Accept(); }); };
    work.emplace(ioc.get_executor());
    threads_running = kIoThreads;
    for (int i = 0; i < kIoThreads; ++i) {
      threads.emplace_back([this] {
        ioc.run();
        std::lock_guard lock(threads_mu);
        if (--threads_running == 0) threads_cv.notify_all();
      });
    }
    asio::post(acceptor_strand, [this] { Accept(); });
  }

  // Connections are taken with accept4 rather than Asio's accept so that they
  // are close-on-exec from the start, with no window in which a concurrent
  // process spawn could inherit them.
  void Accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) { OnReadable(ec); });
  }

  void OnReadable(error_code ec) {
    if (core->stopping.load() || ec == asio::error::operation_aborted) return;  // shut down
    if (ec) {
      StopUnexpectedly(FromErrorCode(ec));
      return;
    }
    // Take what is waiting, a bounded batch at a time so that a flood of
    // connections cannot keep this strand busy indefinitely.
    for (int i = 0; i < kAcceptBatch; ++i) {
      // Only the first connection of a batch is known to be there; for the
      // others, a full server waits until the listener says so again.
      std::shared_ptr<Session> evict;
      Core::Slot slot = core->TakeSlot(i == 0, evict);
      if (slot == Core::Slot::kWaitReadable) break;
      if (slot == Core::Slot::kWaitCallback) {
        if (evict) evict->ForceClose();
        return;
      }
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (IsTemporaryAcceptError(err)) {
          RetryLater();
          return;
        }
        StopUnexpectedly(Error::FromErrno(err));
        return;
      }
      retry_delay = std::chrono::milliseconds(0);
      tcp::socket socket(asio::make_strand(ioc));
      error_code assign_ec;
      socket.assign(protocol, fd, assign_ec);
      if (assign_ec) {
        ::close(fd);
        continue;
      }
      socket.set_option(tcp::no_delay(true), assign_ec);
      auto session = std::make_shared<Session>(std::move(socket), core);
      core->Register(session);
      session->Run();
    }
    Accept();
  }

  // Failures such as running out of descriptors usually pass; retry with a
  // growing pause instead of giving up or spinning.
  void RetryLater() {
    retry_delay =
        retry_delay.count() == 0 ? kAcceptRetryMin : std::min(retry_delay * 2, kAcceptRetryMax);
    retry_timer.expires_after(retry_delay);
    retry_timer.async_wait([this](error_code wait_ec) {
      if (!wait_ec && !core->stopping.load()) Accept();
    });
  }

  // Serving has ended for a reason other than a shutdown. Connections already
  // open keep being served; no new ones are taken, and nothing restarts.
  void StopUnexpectedly(const Error& err) {
    if (core->options.logger) {
      core->options.logger->Error("health server stopped unexpectedly", {{"error", err}});
    }
    error_code ignored;
    acceptor.close(ignored);
  }

  Status Shutdown(Duration timeout) {
    std::lock_guard stop_lock(stop_mu);
    if (stopped) return Ok();
    stopped = true;
    const auto deadline = Clock::now() + timeout;

    // Order matters: with `stopping` set first, a session accepted or going
    // idle from here on closes itself, and the ones already idle are closed
    // below, so none can slip between the two.
    core->stopping.store(true);
    asio::post(acceptor_strand, [this] {
      error_code ignored;
      acceptor.close(ignored);
      retry_timer.cancel();
    });
    for (auto& s : core->Live()) s->CloseIfIdle();

    Status result = Ok();
    if (!core->WaitDrained(deadline)) {
      result = Fail(Error::DeadlineExceeded());
      for (auto& s : core->Live()) s->ForceClose();
      core->WaitDrained(Clock::now() + kForcedCloseGrace);
    }

    // With the guard gone the threads return once the last handlers ran; a
    // handler stuck beyond the grace period is abandoned by stopping the loop.
    work.reset();
    {
      std::unique_lock lock(threads_mu);
      if (!threads_cv.wait_for(lock, kForcedCloseGrace, [&] { return threads_running == 0; })) {
        ioc.stop();
      }
    }
    for (auto& t : threads) t.join();
    threads.clear();
    // Answers still waiting for a snapshot are posted to the stopped loop
    // and dropped with it.
    core->snapshots.Stop();
    return result;
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) (void)impl_->Shutdown(Duration::zero());
}

uint16_t Server::Port() const { return impl_->port; }

Status Server::Shutdown(Duration timeout) { return impl_->Shutdown(timeout); }

Result<std::unique_ptr<Server>> Start(const Context& /*ctx*/, const config::HealthConfig& cfg,
                                      Registry& registry, ServerOptions options) {
  options.max_connections = std::max<size_t>(options.max_connections, 1);
  auto impl = std::make_unique<Server::Impl>(registry, options);
  auto bind_error = [&](const Error& cause) {
    return Fail(Prefixed(fmt::format("failed to bind health server to {}", cfg.Addr), cause));
  };
  auto target = ResolveListenAddr(impl->ioc, cfg.Addr);
  if (!target) return bind_error(Prefixed(fmt::format("listen tcp {}", cfg.Addr), target.error()));
  if (auto st = Listen(impl->acceptor, *target, cfg.Addr); !st) return bind_error(st.error());
  error_code ec;
  tcp::endpoint local = impl->acceptor.local_endpoint(ec);
  impl->port = local.port();
  impl->protocol = local.protocol();
  impl->StartThreads();
  return std::make_unique<Server>(std::move(impl));
}

}  // namespace segmill::health
