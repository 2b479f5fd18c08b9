/*
 * Serves HLS playlists and segments over HTTP on the loopback interface and lays faults over the
 * replies. Coroutines in Server read a request and pass it to Respond, which chooses the reply,
 * applies the first waiting fault for the path and logs the request; the session then sends the
 * result. No thread moves a live stream forward: the published count is worked out from the clock
 * whenever it is needed. The io threads and the test share the tables, faults and log under mu_,
 * and methods ending in Locked expect the caller to hold it.
 */
#include "tests/support/hls_origin.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <utility>

// Asio needs <utility> before it with this compiler and Boost.
#include <boost/asio.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "tests/support/media.h"

namespace segmill::testing {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The casts matter because tolower is undefined for negative values, which a plain char above
  // 127 can be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Replaces the value of the first header with this name, whatever its case, so a fault's
// Content-Type does not go out next to the one from the normal reply.
void SetHeader(HeaderList& headers, const std::string& name, const std::string& value) {
  for (auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) {
      v = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

std::string ContentTypeFor(std::string_view path) {
  if (EndsWith(path, ".m3u8")) return "application/vnd.apple.mpegurl";
  if (EndsWith(path, ".ts")) return "video/mp2t";
  return "text/plain; charset=utf-8";
}

std::string ReasonPhrase(int status) {
  auto phrase = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  std::string_view reason(phrase.data(), phrase.size());
  // Beast answers with a text in angle brackets for a code it does not know; a plain word takes
  // its place in the status line.
  if (reason.empty() || reason.front() == '<') return "Status";
  return std::string(reason);
}

std::string Seconds(Duration d) {
  return fmt::format("{:.3f}", std::chrono::duration<double>(d).count());
}

// "/a/b/seg_12.ts" -> {"/a/b", 12}
std::optional<std::pair<std::string, int64_t>> ParseSegmentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view name = path.substr(slash + 1);
  if (!name.starts_with("seg_") || !EndsWith(name, ".ts")) return std::nullopt;
  // For seg_12.ts this takes 9 - 4 - 3 = 2 characters, "12". The shortest name that gets here is
  // seg_.ts with 7 characters, so the length cannot wrap below zero; its empty digits are refused
  // below.
  std::string_view digits = name.substr(4, name.size() - 4 - 3);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be a number that fits: 12a stops early and is refused, and so is a value
  // too large for int64_t.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return std::pair<std::string, int64_t>(std::string(path.substr(0, slash)), n);
}

// "/live/a.m3u8" gives "/live" and "/a.m3u8" gives an empty string. ParseSegmentPath cuts its
// folder the same way, so both results work as keys of folders_.
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

Reply Reply::Text(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return r;
}

Reply Reply::RedirectTo(int status, std::string location) {
  Reply r = Text(status, "moved\n");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Fault Fault::HttpError(int status) {
  Fault f;
  f.status = status;
  f.body = fmt::format("{} {}\n", status, ReasonPhrase(status));
  f.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return f;
}

// The body stays unset, so the normal content goes out under the new status. HttpError replaces
// the body as well.
Fault Fault::WithStatus(int status) {
  Fault f;
  f.status = status;
  return f;
}

Fault Fault::Delay(Duration delay) {
  Fault f;
  f.delay = delay;
  return f;
}

Fault Fault::Empty() {
  Fault f;
  f.status = 200;
  // A body that is set but empty replaces the normal one, while an unset body would leave it in
  // place.
  f.body = "";
  return f;
}

Fault Fault::DropMidBody() {
  Fault f;
  f.drop = Drop::kMidBody;
  return f;
}

Fault Fault::DropConnection() {
  Fault f;
  f.drop = Drop::kBeforeResponse;
  return f;
}

// The status is 200 although the page speaks of a 503, so a client can tell the failure from the
// body or the Content-Type but not from the status.
Fault Fault::HtmlPage() {
  Fault f;
  f.status = 200;
  f.body =
      "<!DOCTYPE html>\n<html><head><title>503 Service Unavailable</title></head>\n"
      "<body><h1>Service Unavailable</h1><p>The server is temporarily unable to service your "
      "request.</p></body></html>\n";
  f.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  return f;
}

Fault Fault::Redirect(int status, std::string location) {
  Fault f;
  f.status = status;
  f.body = "moved\n";
  f.headers = {{"Location", std::move(location)}, {"Content-Type", "text/plain; charset=utf-8"}};
  return f;
}

Fault Fault::Trickle(size_t chunk_size, Duration interval) {
  Fault f;
  f.chunk_size = chunk_size;
  f.chunk_interval = interval;
  return f;
}

// Returns a changed copy. Respond counts a positive n down and drops the fault when it reaches
// zero, discards a fault with n = 0 unused, and keeps one with a negative n until ClearFaults.
Fault Fault::Times(int n) const {
  Fault f = *this;
  f.times = n;
  return f;
}

// Gives the first match; an absent header and one with an empty value both come back as "".
std::string RequestRecord::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualsIgnoreCase(n, name)) return v;
  }
  return "";
}

// The network side: an acceptor and one coroutine per connection.
struct HlsOrigin::Server {
  HlsOrigin* origin;
  // Declared before the acceptor, which is built on it and so has to be destroyed first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<std::thread> threads;
  std::atomic<uint64_t> next_connection{0};

  explicit Server(HlsOrigin* o) : origin(o) {}

  asio::awaitable<void> Accept() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // A failed accept is passed over while the acceptor is open; the loop ends only once it is
        // closed.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      // Each connection runs as a coroutine of its own, so a delayed reply on one does not hold up
      // accepting others. Connection numbers start at 1.
      asio::co_spawn(io, Session(std::move(socket), ++next_connection), asio::detached);
    }
  }

  asio::awaitable<void> Session(tcp::socket socket, uint64_t connection) {
    namespace http = beast::http;
    // Lives as long as the connection, because a read may take in bytes of the next request, which
    // the next parser then needs.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    // With this token a failed operation sets ec instead of throwing, so ec has to be checked
    // after each await.
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    while (true) {
      http::request_parser<http::string_body> parser;
      // A request body above 1 MiB makes the read fail, which closes the connection with no reply
      // and no log entry.
      parser.body_limit(1 << 20);
      co_await http::async_read(socket, buffer, parser, token);
      if (ec) break;
      const auto& req = parser.get();

      RequestRecord record;
      record.method = std::string(req.method_string());
      record.target = std::string(req.target());
      // "/a.m3u8?x=1" gives "/a.m3u8". Routes, faults and request counts go by this path, so a
      // query does not change which of them match; without a "?" the whole target is kept.
      record.path = record.target.substr(0, record.target.find('?'));
      for (const auto& field : req) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      record.connection = connection;
      record.time = Clock::now();
      bool keep_alive = req.keep_alive();

      // Runs the gate or handler directly on this io thread. One that blocks stops the other
      // connections too when there is a single thread.
      Reply reply = origin->Respond(record);
      if (reply.delay > Duration::zero()) {
        asio::steady_timer timer(socket.get_executor());
        timer.expires_after(reply.delay);
        co_await timer.async_wait(token);
        if (ec) break;
      }
      if (reply.drop == Drop::kBeforeResponse) break;

      // Playlists and segments built by NormalReplyLocked carry no headers, so they get their type
      // here. A type set by a route or a fault is kept.
      if (!HasHeader(reply.headers, "Content-Type")) {
        reply.headers.emplace_back("Content-Type", ContentTypeFor(record.path));
      }
      std::string head =
          fmt::format("HTTP/1.1 {} {}\r\n", reply.status, ReasonPhrase(reply.status));
      for (const auto& [name, value] : reply.headers)
        head += fmt::format("{}: {}\r\n", name, value);
      // Gives the full body size even for HEAD and for a body cut short. A 1000-byte body with
      // kMidBody announces 1000 bytes and sends 500, which is how the client can tell that it is
      // incomplete.
      head += fmt::format("Content-Length: {}\r\n", reply.body.size());
      if (!keep_alive || reply.drop == Drop::kMidBody) head += "Connection: close\r\n";
      head += "\r\n";

      std::string_view body = record.method == "HEAD" ? std::string_view() : reply.body;
      if (reply.drop == Drop::kMidBody) body = body.substr(0, body.size() / 2);

      // The head and the first chunk go out at once, and the pauses fall between chunks: 10 bytes
      // in chunks of 4 are sent as 4, 4 and 2 with two pauses. A chunk size of zero must not enter
      // this loop, as it would not advance.
      if (reply.chunk_size > 0 && !body.empty()) {
        co_await asio::async_write(socket, asio::buffer(head), token);
        asio::steady_timer timer(socket.get_executor());
        for (size_t at = 0; at < body.size() && !ec; at += reply.chunk_size) {
          if (at > 0) {
            timer.expires_after(reply.chunk_interval);
            co_await timer.async_wait(token);
            if (ec) break;
          }
          co_await asio::async_write(socket, asio::buffer(body.substr(at, reply.chunk_size)),
                                     token);
        }
      } else {
        std::array<asio::const_buffer, 2> buffers = {asio::buffer(head), asio::buffer(body)};
        co_await asio::async_write(socket, buffers, token);
      }
      if (ec || reply.drop == Drop::kMidBody) break;
      if (!keep_alive) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        break;
      }
    }
    // All ways out of the loop meet here. Passing ec keeps a failing close from throwing.
    socket.close(ec);
  }
};

HlsOrigin::HlsOrigin() = default;

HlsOrigin::~HlsOrigin() { Stop(); }

void HlsOrigin::Start(int io_threads) {
  std::lock_guard lock(mu_);
  // Stop leaves started_ set, so an origin cannot be started again after it was stopped.
  if (started_) throw std::logic_error("HlsOrigin started twice");
  auto server = std::make_unique<Server>(this);
  // Port 0 lets the system pick a free port, so origins can run side by side; the number is read
  // back after the bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  server->acceptor.open(endpoint.protocol());
  server->acceptor.set_option(tcp::acceptor::reuse_address(true));
  server->acceptor.bind(endpoint);
  server->acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = server->acceptor.local_endpoint().port();
  const auto now = Clock::now();
  // Streams added before the start begin their clock now, all at the same moment, so the time a
  // test spends on setup publishes no segments.
  for (auto& [path, stream] : streams_) {
    if (!stream.epoch) stream.epoch = now;
  }
  // Queued before the threads start, because run returns at once when the io_context has no work.
  asio::co_spawn(server->io, server->Accept(), asio::detached);
  for (int i = 0; i < std::max(1, io_threads); ++i) {
    // Captures the plain pointer, which stays valid when the unique_ptr moves into server_ below.
    server->threads.emplace_back([s = server.get()] { s->io.run(); });
  }
  server_ = std::move(server);
  started_ = true;
}

// Takes the server out under the lock but joins without it: a session may be waiting for mu_ in
// Respond, and joining while holding it would deadlock. A second call finds no server and returns.
void HlsOrigin::Stop() {
  std::unique_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(server_);
  }
  if (!server) return;
  server->io.stop();
  for (auto& t : server->threads) t.join();
  // Destroying the io_context destroys the connection coroutines and closes
  // their sockets, so clients see the connections end.
  server.reset();
}

// The path is appended as it is, so it needs its leading slash. The port is known only after
// Start.
std::string HlsOrigin::Url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

void HlsOrigin::AddRoute(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(reply);
}

void HlsOrigin::AddHandler(const std::string& path,
                           std::function<Reply(const RequestRecord&)> handler) {
  std::lock_guard lock(mu_);
  handlers_[path] = std::move(handler);
}

void HlsOrigin::SetGate(std::function<std::optional<Reply>(const RequestRecord&)> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}

void HlsOrigin::AddMaster(const std::string& path, std::vector<Variant> variants) {
  std::lock_guard lock(mu_);
  masters_[path] = std::move(variants);
}

void HlsOrigin::AddMedia(const std::string& path, MediaStream stream) {
  // PublishedLocked divides by this duration for live streams.
  if (stream.live && stream.segment_duration <= Duration::zero()) {
    throw std::invalid_argument("a live stream needs a positive segment duration");
  }
  FixtureSegments();  // make the media now, not while a request waits
  std::lock_guard lock(mu_);
  const std::string folder = FolderOf(path);
  // A segment path names a folder and a number but no playlist, so one folder can belong to one
  // playlist only. Adding the same path again is allowed; it replaces the stream and restarts its
  // clock.
  if (auto it = folders_.find(folder); it != folders_.end() && it->second != path) {
    throw std::invalid_argument("two media playlists in one folder: " + path);
  }
  folders_[folder] = path;
  Stream s{.config = stream, .epoch = std::nullopt, .ended_at = std::nullopt};
  if (started_) s.epoch = Clock::now();
  streams_[path] = s;
}

const HlsOrigin::Stream& HlsOrigin::StreamLocked(const std::string& media_path) const {
  auto it = streams_.find(media_path);
  if (it == streams_.end()) throw std::invalid_argument("no media playlist at " + media_path);
  return it->second;
}

void HlsOrigin::EndStream(const std::string& media_path) {
  std::lock_guard lock(mu_);
  const Stream& s = StreamLocked(media_path);
  // Freezes the count at this moment. A live playlist keeps its last window from here on and gains
  // the end tag.
  int64_t published = PublishedLocked(s, Clock::now());
  // The lookup cannot insert a new stream, since StreamLocked has already thrown for an unknown
  // path.
  streams_[media_path].ended_at = published;
}

// Counts segments from the start of the stream, not from first_sequence. With a window of 5,
// initial = -1 and 2 s segments, 7 s after the epoch gives 5 + 3 = 8; segments = 6 would cap that
// at 6. Without an epoch, before Start, the count stays at its initial value.
int64_t HlsOrigin::PublishedLocked(const Stream& s, Clock::time_point now) const {
  const MediaStream& c = s.config;
  if (!c.live) return c.segments;
  if (s.ended_at) return *s.ended_at;
  int64_t n = c.initial < 0 ? c.window : c.initial;
  if (s.epoch && now > *s.epoch) n += (now - *s.epoch) / c.segment_duration;
  if (c.segments > 0) n = std::min(n, c.segments);
  return n;
}

std::string HlsOrigin::MediaPlaylistLocked(const Stream& s, Clock::time_point now) const {
  const MediaStream& c = s.config;
  const int64_t published = PublishedLocked(s, now);
  const bool ended = !c.live || s.ended_at || (c.segments > 0 && published >= c.segments);
  // With 8 published, a window of 5 and first_sequence 100, start is 3: the media sequence is 103
  // and the list runs from seg_103.ts to seg_107.ts.
  const int64_t start = c.live ? std::max<int64_t>(0, published - c.window) : 0;
  // Rounded up, so that no segment is longer than the target: 1.5 s gives 2, and very short
  // segments still give 1.
  const auto target =
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(c.segment_duration).count());
  std::string text =
      fmt::format("#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:{}\n",
                  target, c.first_sequence + start);
  for (int64_t i = start; i < published; ++i) {
    text +=
        fmt::format("#EXTINF:{},\nseg_{}.ts\n", Seconds(c.segment_duration), c.first_sequence + i);
  }
  if (ended) text += "#EXT-X-ENDLIST\n";
  return text;
}

int64_t HlsOrigin::Published(const std::string& media_path) const {
  std::lock_guard lock(mu_);
  return PublishedLocked(StreamLocked(media_path), Clock::now());
}

std::string HlsOrigin::MediaPlaylist(const std::string& media_path) const {
  std::lock_guard lock(mu_);
  return MediaPlaylistLocked(StreamLocked(media_path), Clock::now());
}

// Builds the form that ParseSegmentPath reads. It does not look the stream up, so a test can name
// a segment before it is published.
std::string HlsOrigin::SegmentPath(const std::string& media_path, int64_t sequence) const {
  return fmt::format("{}/seg_{}.ts", FolderOf(media_path), sequence);
}

std::string HlsOrigin::SegmentUrl(const std::string& media_path, int64_t sequence) const {
  return Url(SegmentPath(media_path, sequence));
}

// Uses the same fixture index as NormalReplyLocked, so a test can compare a download with it.
// Sequence 103 with first_sequence 100 and fixture_offset 10 gives fixture 13. Whether the segment
// is published yet is not checked.
std::string HlsOrigin::SegmentBytes(const std::string& media_path, int64_t sequence) const {
  std::lock_guard lock(mu_);
  const MediaStream& c = StreamLocked(media_path).config;
  return FixtureSegment(c.fixture_offset + (sequence - c.first_sequence));
}

// Faults for one path queue up and are used in the order they were added; the next one has its
// turn when the one before has run out.
void HlsOrigin::AddFault(const std::string& path, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[path].push_back(std::move(fault));
}

void HlsOrigin::AddSegmentFault(const std::string& media_path, int64_t sequence, Fault fault) {
  AddFault(SegmentPath(media_path, sequence), std::move(fault));
}

void HlsOrigin::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

// The first table that knows the path wins: routes, then masters, media playlists and segments. So
// a route can cover a single playlist or segment of a stream. Respond turns nullopt into a 404.
std::optional<Reply> HlsOrigin::NormalReplyLocked(const RequestRecord& request) const {
  const std::string& path = request.path;
  if (auto it = routes_.find(path); it != routes_.end()) return it->second;
  if (auto it = masters_.find(path); it != masters_.end()) {
    Reply r;
    r.body = "#EXTM3U\n#EXT-X-VERSION:3\n";
    for (const Variant& v : it->second) {
      r.body += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={}", v.bandwidth);
      if (!v.resolution.empty()) r.body += ",RESOLUTION=" + v.resolution;
      if (!v.codecs.empty()) r.body += ",CODECS=\"" + v.codecs + "\"";
      r.body += "\n" + v.uri + "\n";
    }
    return r;
  }
  const auto now = Clock::now();
  if (auto it = streams_.find(path); it != streams_.end()) {
    Reply r;
    r.body = MediaPlaylistLocked(it->second, now);
    return r;
  }
  if (auto seg = ParseSegmentPath(path)) {
    auto folder = folders_.find(seg->first);
    if (folder == folders_.end()) return std::nullopt;
    // at cannot throw here, because AddMedia fills folders_ and streams_ together and neither
    // loses entries.
    const Stream& s = streams_.at(folder->second);
    const int64_t index = seg->second - s.config.first_sequence;
    // Segments that slid out of the window stay available, as on a CDN; only
    // those not yet published are missing.
    if (index < 0 || index >= PublishedLocked(s, now)) return std::nullopt;
    Reply r;
    r.body = FixtureSegment(s.config.fixture_offset + index);
    return r;
  }
  return std::nullopt;
}

// The gate is asked first, then the handler for the path, then the tables. Faults and the log come
// after that, so they also apply to replies from a gate or handler and to a 404.
Reply HlsOrigin::Respond(const RequestRecord& request) {
  std::function<Reply(const RequestRecord&)> handler;
  std::function<std::optional<Reply>(const RequestRecord&)> gate;
  {
    std::lock_guard lock(mu_);
    // Copied so that they run without mu_ held, which lets them call the origin's own methods. As
    // each request gets a new copy, state captured by value does not carry over between requests,
    // and several io threads may run the same handler at once.
    if (auto it = handlers_.find(request.path); it != handlers_.end()) handler = it->second;
    gate = gate_;
  }
  std::optional<Reply> normal;
  if (gate) normal = gate(request);
  if (!normal && handler) normal = handler(request);

  std::lock_guard lock(mu_);
  if (!normal) normal = NormalReplyLocked(request);
  Reply reply = normal ? std::move(*normal) : Reply::Text(404, "404 Not Found\n");

  auto it = faults_.find(request.path);
  if (it != faults_.end()) {
    while (!it->second.empty() && it->second.front().times == 0) it->second.pop_front();
  }
  if (it != faults_.end() && !it->second.empty()) {
    Fault& f = it->second.front();
    // A fault overrides just the parts it sets, so one that has only a delay leaves status, body
    // and headers as they were.
    if (f.status) reply.status = *f.status;
    if (f.body) reply.body = *f.body;
    for (const auto& [name, value] : f.headers) SetHeader(reply.headers, name, value);
    if (f.delay > Duration::zero()) reply.delay = f.delay;
    if (f.chunk_size > 0) {
      reply.chunk_size = f.chunk_size;
      reply.chunk_interval = f.chunk_interval;
    }
    if (f.drop != Drop::kNone) reply.drop = f.drop;
    // With Times(2) the first request leaves 1, the second removes the fault and the third gets
    // the normal reply. f refers to the removed entry afterwards, so this has to be its last use.
    if (f.times > 0 && --f.times == 0) it->second.pop_front();
  }

  RequestRecord logged = request;
  // Status 0 marks a request that got no response at all.
  logged.status = reply.drop == Drop::kBeforeResponse ? 0 : reply.status;
  // Logged under the same lock that used up the fault, so the log order matches the order in which
  // faults were applied. This happens before any delay or sending, so a request can be seen here
  // before its client has the reply.
  requests_.push_back(std::move(logged));
  requests_cv_.notify_all();
  return reply;
}

std::vector<RequestRecord> HlsOrigin::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int HlsOrigin::RequestCount(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const RequestRecord& r) { return r.path == path; }));
}

bool HlsOrigin::WaitForRequests(std::string_view path, int n, Duration timeout) const {
  std::unique_lock lock(mu_);
  // Counts all logged requests for the path since the last ClearRequests, including those from
  // before this call, so it returns at once when n have already come in. The result is false when
  // the time runs out first.
  return requests_cv_.wait_for(lock, timeout, [&] {
    return std::count_if(requests_.begin(), requests_.end(),
                         [&](const RequestRecord& r) { return r.path == path; }) >= n;
  });
}

void HlsOrigin::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

}  // namespace segmill::testing
