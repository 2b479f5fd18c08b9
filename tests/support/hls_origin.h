// An HLS origin on 127.0.0.1 for the tests.
//
// It serves master playlists, media playlists and their MPEG-TS segments (the
// real media of media.h), closed or live: a live playlist shows a sliding
// window whose media sequence advances in real time. On top of that, tests
// switch on faults per path (error statuses, slow or dropped responses, HTML
// in place of a playlist, redirects...) and read a log of the requests that
// arrived. A plain route table serves anything else a test needs.
//
// The server is asynchronous, on a few I/O threads, so a response held back by
// a delay never holds up the others. HTTP/1.1 keep-alive is honoured, and each
// request records the connection it came on, so tests can see reuse.
//
// Thread safety: every method is safe for concurrent use, also while serving.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/runtime/context.h"

namespace segmill::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class Drop {
  kNone,
  kBeforeResponse,  // close the connection without answering
  kMidBody,         // send the head (with the full Content-Length) and half the body, then close
};

// A response, as the origin will send it. Content-Length is always added;
// Content-Type is added from the path's extension unless given.
struct Reply {
  int status = 200;
  HeaderList headers{};
  std::string body{};
  Duration delay{0};  // the status line goes out only after this long
  // With chunk_size > 0 the body goes out in pieces of that size, with
  // chunk_interval between them: a slow transfer.
  size_t chunk_size = 0;
  Duration chunk_interval{0};
  Drop drop = Drop::kNone;

  static Reply Text(int status, std::string body);
  static Reply RedirectTo(int status, std::string location);
};

// A change to the normal response of a path, for the next `times` requests.
struct Fault {
  std::optional<int> status{};        // the body stays unless `body` is set too
  std::optional<std::string> body{};  // replaces the body
  HeaderList headers{};               // added, replacing headers of the same name
  Duration delay{0};
  size_t chunk_size = 0;
  Duration chunk_interval{0};
  Drop drop = Drop::kNone;
  int times = -1;  // requests it applies to before it is used up; -1: all of them

  // The status with a short text body, like "404 Not Found".
  static Fault HttpError(int status);
  // Only the status changes; the normal body is sent (say, 206 for a segment).
  static Fault WithStatus(int status);
  static Fault Delay(Duration delay);
  static Fault Empty();  // 200 with an empty body
  static Fault DropMidBody();
  static Fault DropConnection();
  // 200 with a text/html error page, as a misconfigured CDN sends.
  static Fault HtmlPage();
  static Fault Redirect(int status, std::string location);
  static Fault Trickle(size_t chunk_size, Duration interval);
  Fault Times(int n) const;
};

struct Variant {
  std::string uri{};  // relative to the master playlist, e.g. "720p/index.m3u8"
  int64_t bandwidth = 1'000'000;
  std::string resolution{};  // e.g. "1280x720"; empty: no RESOLUTION attribute
  std::string codecs{};      // empty: no CODECS attribute
};

struct MediaStream {
  bool live = false;
  // EXTINF of every segment; a live stream publishes one segment this often.
  Duration segment_duration = std::chrono::seconds(1);
  // Closed: the segments listed. Live: the playlist gets ENDLIST once this many
  // have been published; 0 means never.
  int64_t segments = 10;
  // Live: how many segments the playlist lists at once.
  int64_t window = 5;
  // Live: segments published at the start; -1 means a full window.
  int64_t initial = -1;
  // Media sequence number of the first segment; it is also in its name,
  // seg_<sequence>.ts.
  int64_t first_sequence = 0;
  // Which fixture segment serves the first segment, so that variants differ.
  int64_t fixture_offset = 0;
};

struct RequestRecord {
  std::string method{};
  std::string target{};  // as sent, with any query
  std::string path{};    // without the query
  HeaderList headers{};
  uint64_t connection = 0;  // the same number for requests on one connection
  int status = 0;           // the status the origin chose (0: dropped without a reply)
  Clock::time_point time{};

  // The value of a request header (case-insensitive name); empty when absent.
  std::string Header(std::string_view name) const;
};

class HlsOrigin {
 public:
  HlsOrigin();
  ~HlsOrigin();  // stops
  HlsOrigin(const HlsOrigin&) = delete;
  HlsOrigin& operator=(const HlsOrigin&) = delete;

  // Binds an ephemeral port on 127.0.0.1 and starts serving. Throws on failure.
  void Start(int io_threads = 2);
  // Closes every connection and joins the I/O threads; delayed responses are
  // abandoned. The origin cannot be started again.
  void Stop();
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>"
  std::string Url(std::string_view path) const;

  // A fixed response for a path.
  void AddRoute(const std::string& path, Reply reply);
  // A response made for each request.
  void AddHandler(const std::string& path, std::function<Reply(const RequestRecord&)> handler);
  // Looks at every request first; a reply it gives is sent in place of the
  // path's own (an origin that demands a key or a cookie). Faults still apply.
  void SetGate(std::function<std::optional<Reply>(const RequestRecord&)> gate);

  void AddMaster(const std::string& path, std::vector<Variant> variants);
  // A media playlist at `path` (say "/720p/index.m3u8"); its segments are
  // served next to it ("/720p/seg_<sequence>.ts"). One per folder. A live
  // stream's clock starts now, or at Start when added before it.
  void AddMedia(const std::string& path, MediaStream stream);
  // A live stream publishes nothing more and its playlist gets ENDLIST.
  void EndStream(const std::string& media_path);
  // How many segments the stream has published by now.
  int64_t Published(const std::string& media_path) const;
  // The playlist a request would get now.
  std::string MediaPlaylist(const std::string& media_path) const;
  std::string SegmentPath(const std::string& media_path, int64_t sequence) const;
  std::string SegmentUrl(const std::string& media_path, int64_t sequence) const;
  // The exact bytes served for a segment.
  std::string SegmentBytes(const std::string& media_path, int64_t sequence) const;

  // Queues a fault for a path; queued faults apply in turn, each for its
  // number of requests.
  void AddFault(const std::string& path, Fault fault);
  void AddSegmentFault(const std::string& media_path, int64_t sequence, Fault fault);
  void ClearFaults();

  std::vector<RequestRecord> Requests() const;
  int RequestCount(std::string_view path) const;
  // Waits until `path` has had at least `n` requests; false on timeout.
  bool WaitForRequests(std::string_view path, int n, Duration timeout) const;
  void ClearRequests();

 private:
  struct Server;
  struct Stream {
    MediaStream config;
    std::optional<Clock::time_point> epoch;
    std::optional<int64_t> ended_at;  // published count frozen by EndStream
  };

  Reply Respond(const RequestRecord& request);  // picks the reply and logs the request
  std::optional<Reply> NormalReplyLocked(const RequestRecord& request) const;
  const Stream& StreamLocked(const std::string& media_path) const;
  int64_t PublishedLocked(const Stream& s, Clock::time_point now) const;
  std::string MediaPlaylistLocked(const Stream& s, Clock::time_point now) const;

  mutable std::mutex mu_;
  mutable std::condition_variable requests_cv_;
  bool started_ = false;
  std::map<std::string, Reply> routes_;
  std::map<std::string, std::function<Reply(const RequestRecord&)>> handlers_;
  std::function<std::optional<Reply>(const RequestRecord&)> gate_;
  std::map<std::string, std::vector<Variant>> masters_;
  std::map<std::string, Stream> streams_;       // by playlist path
  std::map<std::string, std::string> folders_;  // segment folder -> playlist path
  std::map<std::string, std::deque<Fault>> faults_;
  std::vector<RequestRecord> requests_;

  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

}  // namespace segmill::testing
