#include "pkg/health/server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/health/raw_http.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace segmill::health {
namespace {

using testing::Conn;
using testing::Fetch;
using testing::RequestText;
using namespace std::chrono_literals;

std::unique_ptr<Server> MustStart(Registry& registry, const std::string& addr = "127.0.0.1:0",
                                  ServerOptions options = {}) {
  auto server = Start(Context::Background(), config::HealthConfig{true, addr}, registry, options);
  if (!server) ADD_FAILURE() << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') n++;
    }
    closedir(dir);
  }
  return n;
}

// Whether connecting to the port fails, trying until `limit` has passed.
bool RefusedWithin(uint16_t port, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  do {
    if (!Conn::Dial(port, 1s).ok()) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = MustStart(registry_);
    ASSERT_NE(server_, nullptr);
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  Registry registry_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

enum class Body { kJSON, kOK, kPage, kNone };

struct RouteCase {
  const char* name;
  const char* method;
  const char* path;
  const char* request_body;
  const char* content_type;
  Body body;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.method << " " << c.path; }

class Routes : public ServerTest, public ::testing::WithParamInterface<RouteCase> {};

// Where the console says the page is: the listen address's host as written,
// localhost for every interface, and the port the listener really got.
TEST(PageUrlTest, HostAsWrittenOrLocalhostForEveryInterface) {
  const std::tuple<std::string, uint16_t, std::string> cases[] = {
      {":8090", 8090, "http://localhost:8090/"},
      {"0.0.0.0:8090", 8090, "http://localhost:8090/"},
      {"[::]:8090", 8090, "http://localhost:8090/"},
      {"127.0.0.1:0", 41234, "http://127.0.0.1:41234/"},
      {"[::1]:9000", 9000, "http://[::1]:9000/"},
      {"recorder.lan:8090", 8090, "http://recorder.lan:8090/"},
  };
  for (const auto& [addr, port, want] : cases) EXPECT_EQ(PageUrl(addr, port), want) << addr;
}

TEST_P(Routes, Answer) {
  // A degraded registry: the liveness probe must not care.
  registry_.RecordSegmentFailed("720p", Error("timeout"));
  const RouteCase& c = GetParam();
  auto res = Fetch(port_, c.method, c.path, c.request_body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("content-type"), c.content_type);
  switch (c.body) {
    case Body::kJSON: {
      auto doc = nlohmann::ordered_json::parse(res->body);
      EXPECT_EQ(doc["status"], "degraded");
      break;
    }
    case Body::kOK:
      EXPECT_EQ(res->body, "ok");
      break;
    case Body::kPage:
      EXPECT_EQ(res->body, StatusPage());
      break;
    case Body::kNone:
      EXPECT_EQ(res->body, "");
      EXPECT_EQ(res->Header("content-length"), "2");
      break;
  }
}

constexpr const char* kJSONType = "application/json";
constexpr const char* kTextType = "text/plain; charset=utf-8";
constexpr const char* kHTMLType = "text/html; charset=utf-8";

INSTANTIATE_TEST_SUITE_P(
    Server, Routes,
    ::testing::Values(
        RouteCase{"Status", "GET", "/status", "", kJSONType, Body::kJSON},
        RouteCase{"StatusWithQuery", "GET", "/status?t=1", "", kJSONType, Body::kJSON},
        RouteCase{"StatusAnyMethod", "DELETE", "/status", "", kJSONType, Body::kJSON},
        RouteCase{"Healthz", "GET", "/healthz", "", kTextType, Body::kOK},
        RouteCase{"HealthzHead", "HEAD", "/healthz", "", kTextType, Body::kNone},
        RouteCase{"Root", "GET", "/", "", kHTMLType, Body::kPage},
        RouteCase{"AnyOtherPath", "GET", "/anything/else.js", "", kHTMLType, Body::kPage},
        RouteCase{"NearMiss", "GET", "/status/", "", kHTMLType, Body::kPage},
        RouteCase{"PostToRoot", "POST", "/", "a=1&b=2", kHTMLType, Body::kPage}),
    [](const auto& info) { return info.param.name; });

TEST(StatusPage, IsTheEmbeddedDashboard) {
  std::string_view page = StatusPage();
  EXPECT_NE(page.find("<title>segmill status</title>"), std::string_view::npos);
  EXPECT_NE(page.find("Lost connection to status endpoint - retrying..."), std::string_view::npos);
  EXPECT_EQ(page.find("innerHTML"), std::string_view::npos) << "values must go in as text";
}

TEST_F(ServerTest, StatusOfAFreshProcess) {
  auto res = Fetch(port_, "GET", "/status");
  ASSERT_TRUE(res);
  ASSERT_FALSE(res->body.empty());
  EXPECT_EQ(res->body.back(), '\n');
  EXPECT_EQ(res->body.find('\n'), res->body.size() - 1) << "compact, one line";
  auto doc = nlohmann::ordered_json::parse(res->body);
  EXPECT_EQ(doc["status"], "healthy");
  EXPECT_TRUE(doc["download"]["variants"].is_array());
  EXPECT_TRUE(doc["download"]["recent_errors"].is_null());
  EXPECT_TRUE(doc["transfer"]["recent_errors"].is_null());
  EXPECT_TRUE(doc["processing"]["recent_errors"].is_null());
}

TEST_F(ServerTest, StatusEscapesMarkupCharacters) {
  registry_.RecordTransferError("/data/<b>bold</b>.ts", Error("Tom & Jerry"));
  auto res = Fetch(port_, "GET", "/status");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body.find(R"(/data/\u003cb\u003ebold\u003c/b\u003e.ts: Tom \u0026 Jerry)"),
            std::string::npos)
      << res->body;
  EXPECT_EQ(res->body.find_first_of("<>&"), std::string::npos);
  auto doc = nlohmann::ordered_json::parse(res->body);
  EXPECT_EQ(doc["transfer"]["recent_errors"][0]["message"], "/data/<b>bold</b>.ts: Tom & Jerry");
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Conn c = Conn::Dial(port_);
  ASSERT_TRUE(c.ok());
  // Two requests in one write, then a third after the answers.
  ASSERT_TRUE(c.Send(RequestText("GET", "/healthz", true) + RequestText("GET", "/status", true)));
  auto first = c.Read();
  auto second = c.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "ok");
  EXPECT_EQ(second->Header("content-type"), kJSONType);
  ASSERT_TRUE(c.Send(RequestText("GET", "/healthz", true)));
  auto third = c.Read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "ok");
}

TEST_F(ServerTest, MalformedRequestIsRejected) {
  Conn c = Conn::Dial(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("this is not http\r\n\r\n"));
  auto res = c.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(c.PeerClosed());
  // The server is unaffected.
  auto ok = Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "ok");
}

TEST_F(ServerTest, SecondServerOnABusyPortFailsAndTheFirstKeepsServing) {
  Registry other;
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  auto second = Start(Context::Background(), config::HealthConfig{true, addr}, other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "failed to bind health server to " + addr + ": listen tcp " +
                                          addr + ": bind: address already in use");
  auto res = Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

TEST(ServerStart, MalformedAddresses) {
  Registry registry;
  struct Case {
    std::string addr, cause;
  };
  for (const Case& c : {Case{"8090", "address 8090: missing port in address"},
                        Case{"127.0.0.1:99999", "unknown port 99999"},
                        Case{"127.0.0.1:http-ish", "unknown port http-ish"}}) {
    auto server = Start(Context::Background(), config::HealthConfig{true, c.addr}, registry);
    ASSERT_FALSE(server) << c.addr;
    EXPECT_EQ(server.error().Message(), "failed to bind health server to " + c.addr +
                                            ": listen tcp " + c.addr + ": " + c.cause);
  }
}

// Shutdown closes what is idle at once and lets a request that has started
// arriving finish, on a connection that then closes.
TEST_F(ServerTest, ShutdownLetsARequestInFlightFinish) {
  Conn idle = Conn::Dial(port_);
  ASSERT_TRUE(idle.ok());
  ASSERT_TRUE(idle.Send(RequestText("GET", "/healthz", true)));
  ASSERT_TRUE(idle.Read());
  Conn silent = Conn::Dial(port_);  // connected, never sent anything
  ASSERT_TRUE(silent.ok());

  // One write holding a whole request and the start of the next: once the
  // first is answered, the server holds part of the second, so it is in flight.
  Conn busy = Conn::Dial(port_);
  ASSERT_TRUE(busy.ok());
  ASSERT_TRUE(busy.Send(RequestText("GET", "/healthz", true) +
                        "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(busy.Read());

  auto started = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] {
    Status st = server_->Shutdown(kShutdownTimeout);
    return std::make_pair(st, std::chrono::steady_clock::now() - started);
  });

  EXPECT_TRUE(idle.PeerClosed());
  EXPECT_TRUE(silent.PeerClosed());
  // New connections are refused once the listener is closed.
  EXPECT_TRUE(RefusedWithin(port_, 3s));

  ASSERT_TRUE(busy.Send("\r\n"));
  auto res = busy.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("connection"), "close");
  EXPECT_EQ(nlohmann::ordered_json::parse(res->body)["status"], "healthy");
  EXPECT_TRUE(busy.PeerClosed());

  auto [status, elapsed] = stopped.get();
  EXPECT_TRUE(status) << status.error().Message();
  EXPECT_LT(elapsed, kShutdownTimeout);
  EXPECT_TRUE(server_->Shutdown(kShutdownTimeout)) << "a second call is harmless";
}

TEST_F(ServerTest, ShutdownCutsOffRequestsAtTheDeadline) {
  Conn stuck = Conn::Dial(port_);
  ASSERT_TRUE(stuck.ok());
  ASSERT_TRUE(stuck.Send(RequestText("GET", "/healthz", true) + "GET /sta"));
  ASSERT_TRUE(stuck.Read());

  auto started = std::chrono::steady_clock::now();
  Status st = server_->Shutdown(300ms);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 5s);  // generous: the forced close itself is immediate
  EXPECT_TRUE(stuck.PeerClosed());
}

// The program runs other programs (ffmpeg, net); if they inherited the
// listening socket, the port would keep accepting connections that nobody
// answers after the server stopped.
TEST_F(ServerTest, ChildProcessesDoNotKeepThePortOpen) {
  Conn c = Conn::Dial(port_);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(RequestText("GET", "/healthz", true)));
  ASSERT_TRUE(c.Read());  // an accepted connection exists too

  pid_t child = -1;
  const char* argv[] = {"sleep", "30", nullptr};
  ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  EXPECT_TRUE(server_->Shutdown(kShutdownTimeout));
  // A freshly spawned child holds copies of close-on-exec descriptors for a
  // moment, until its exec has closed them; an inherited listener would stay
  // for the child's whole life.
  EXPECT_TRUE(RefusedWithin(port_, 3s)) << "the port still accepts connections";
  EXPECT_TRUE(c.PeerClosed());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// The descriptor of the socket listening on `port` in this process, or -1.
int FindListener(uint16_t port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t opt_len = sizeof listening;
    if (e->d_name[0] != '.' && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &opt_len) == 0 && listening) {
      found = fd;
    }
  }
  closedir(dir);
  return found;
}

// When serving ends for any reason other than a shutdown (here the listener
// is shut down under the server), an Error record goes to the App log; the
// connections already open are still answered and Shutdown still works.
TEST(ServerUnexpectedStop, IsLoggedAndOpenConnectionsStayServed) {
  segmill::testing::TempDir dir;
  const std::string app_log = dir.Join("app.log");

  Registry registry;
  auto server = MustStart(
      registry, "127.0.0.1:0",
      {.logger = logging::newSubsystemLogger(dir.path(), "app.log", "app", logging::Level::kInfo)});
  ASSERT_NE(server, nullptr);
  Conn open = Conn::Dial(server->Port());
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(open.Send(RequestText("GET", "/healthz", true)));
  ASSERT_TRUE(open.Read());

  int listener = FindListener(server->Port());
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::shutdown(listener, SHUT_RDWR), 0);

  std::string record;
  for (int i = 0; i < 200 && record.empty(); i++) {
    std::string text = segmill::testing::ReadFile(app_log);
    if (auto at = text.find("health server stopped unexpectedly"); at != std::string::npos) {
      size_t start = text.rfind('\n', at);
      record = text.substr(start == std::string::npos ? 0 : start + 1);
      record = record.substr(0, record.find('\n'));
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_FALSE(record.empty()) << "no record in " << app_log;
  auto doc = nlohmann::ordered_json::parse(record);
  EXPECT_EQ(doc["level"], "ERROR");
  EXPECT_EQ(doc["msg"], "health server stopped unexpectedly");
  EXPECT_FALSE(doc["error"].get<std::string>().empty());

  ASSERT_TRUE(open.Send(RequestText("GET", "/healthz", true)));
  auto res = open.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  EXPECT_TRUE(server->Shutdown(kShutdownTimeout));
}

// Idle keep-alive connections and clients trickling their headers cost the
// server no thread, so a new client's probe is answered at once and the
// process does not grow threads. The bound is far above the few milliseconds
// this takes, so a loaded machine cannot make it flake; a server that parks
// a thread per connection misses it by seconds or never answers.
TEST_F(ServerTest, HealthzStaysResponsiveUnderIdleAndSlowClients) {
  constexpr int kIdle = 200;
  constexpr int kSlow = 5;
  constexpr int kRounds = 4;  // one byte per slow client per second
  constexpr auto kLivenessBound = 1s;
  const int threads_before = ThreadCount();

  std::vector<Conn> idle;
  for (int i = 0; i < kIdle; i++) {
    Conn c = Conn::Dial(port_);
    ASSERT_TRUE(c.ok()) << "connection " << i;
    ASSERT_TRUE(c.Send(RequestText("GET", "/healthz", true)));
    ASSERT_TRUE(c.Read());
    idle.push_back(std::move(c));
  }
  const std::string slow_request = RequestText("GET", "/status", true);
  std::vector<Conn> slow;
  for (int i = 0; i < kSlow; i++) {
    slow.push_back(Conn::Dial(port_));
    ASSERT_TRUE(slow.back().ok());
  }

  auto worst = std::chrono::steady_clock::duration::zero();
  for (int round = 0; round < kRounds; round++) {
    auto next_round = std::chrono::steady_clock::now() + 1s;
    for (auto& c : slow) ASSERT_TRUE(c.Send(slow_request.substr(round, 1)));
    for (int probe = 0; probe < 4; probe++) {
      auto t0 = std::chrono::steady_clock::now();
      auto res = Fetch(port_, "GET", "/healthz");
      auto took = std::chrono::steady_clock::now() - t0;
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "ok");
      worst = std::max(worst, took);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(ThreadCount(), threads_before);
    std::this_thread::sleep_until(next_round);
  }
  RecordProperty(
      "worst_healthz_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(worst).count()));
  EXPECT_LT(worst, kLivenessBound);
  EXPECT_EQ(ThreadCount(), threads_before);

  // The idle connections are still usable.
  ASSERT_TRUE(idle.front().Send(RequestText("GET", "/healthz", true)));
  auto res = idle.front().Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

// Connections the server holds on `port`: sockets of this process whose
// local end is that port and which are not the listener.
int AcceptedSockets(uint16_t port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int listening = 0;
    socklen_t opt_len = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
        getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &opt_len) == 0 && !listening) {
      count++;
    }
  }
  closedir(dir);
  return count;
}

// A client that keeps the server waiting loses its connection after the idle
// timeout: one that never sends, one between keep-alive requests and one that
// stops in the middle of a request.
TEST(ServerIdleTimeout, ClosesConnectionsThatKeepTheServerWaiting) {
  Registry registry;
  auto server = MustStart(registry, "127.0.0.1:0", ServerOptions{.idle_timeout = 200ms});
  ASSERT_NE(server, nullptr);
  const uint16_t port = server->Port();

  Conn silent = Conn::Dial(port);
  Conn kept = Conn::Dial(port);
  Conn partial = Conn::Dial(port);
  ASSERT_TRUE(silent.ok() && kept.ok() && partial.ok());
  ASSERT_TRUE(kept.Send(RequestText("GET", "/healthz", true)));
  ASSERT_TRUE(kept.Read());
  ASSERT_TRUE(partial.Send("GET /status HTTP/1.1\r\nHost: 1"));

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.PeerClosed());
  EXPECT_TRUE(kept.PeerClosed());
  EXPECT_TRUE(partial.PeerClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms) << "closed before the timeout";

  // A client that keeps up is served as before.
  auto res = Fetch(port, "GET", "/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
}

// A server with a small connection cap, started by each test with its own.
class ServerConnectionCap : public ::testing::Test {
 protected:
  void Start(size_t cap) {
    server_ = MustStart(registry_, "127.0.0.1:0", ServerOptions{.max_connections = cap});
    ASSERT_NE(server_, nullptr);
    port_ = server_->Port();
  }

  Registry registry_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
};

// At the cap, a new client is still answered: the connection idle longest
// makes room, and the server never holds more than the cap.
TEST_F(ServerConnectionCap, OldestIdleMakesRoomAndTheCapHolds) {
  constexpr size_t kCap = 4;
  Start(kCap);

  std::vector<Conn> kept;
  for (size_t i = 0; i < kCap; i++) {
    kept.push_back(Conn::Dial(port_));
    ASSERT_TRUE(kept.back().Send(RequestText("GET", "/healthz", true)));
    ASSERT_TRUE(kept.back().Read());
  }
  EXPECT_EQ(AcceptedSockets(port_), static_cast<int>(kCap));

  // Many more clients that connect and send nothing, as an idle flood does.
  std::vector<Conn> flood;
  for (int i = 0; i < 40; i++) {
    flood.push_back(Conn::Dial(port_, 2s));
    ASSERT_TRUE(flood.back().ok());
    EXPECT_LE(AcceptedSockets(port_), static_cast<int>(kCap));
  }
  auto res = Fetch(port_, "GET", "/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  EXPECT_LE(AcceptedSockets(port_), static_cast<int>(kCap));
  // The first connections were idle longest and were closed to make room.
  EXPECT_TRUE(kept.front().PeerClosed());
}

// At the cap with every connection in the middle of a request, a new client
// waits in the backlog until one of them is done with, then is answered.
TEST_F(ServerConnectionCap, BusyConnectionsAreNotClosedForNewOnes) {
  Start(2);
  std::vector<Conn> busy;
  for (int i = 0; i < 2; i++) {
    busy.push_back(Conn::Dial(port_));
    ASSERT_TRUE(
        busy.back().Send(RequestText("GET", "/healthz", true) + "GET /healthz HTTP/1.1\r\n"));
    ASSERT_TRUE(busy.back().Read());  // accepted, and now inside a second request
  }
  Conn waiting = Conn::Dial(port_, 300ms);
  ASSERT_TRUE(waiting.ok());  // the kernel's backlog takes it
  ASSERT_TRUE(waiting.Send(RequestText("GET", "/healthz")));
  EXPECT_FALSE(waiting.Read()) << "served beyond the cap";

  // One busy client finishes its request and leaves: the waiting one is next.
  ASSERT_TRUE(busy[0].Send("Connection: close\r\n\r\n"));
  ASSERT_TRUE(busy[0].Read());
  timeval tv{10, 0};
  setsockopt(waiting.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto res = waiting.Read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  // The other busy client was left alone and finishes its request.
  ASSERT_TRUE(busy[1].Send("\r\n"));
  auto last = busy[1].Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, "ok");
}

// Idle connections closed to make room and new ones taken, many times over:
// each stays idle until it is closed, and a shutdown at the end finds
// nothing to wait for.
TEST_F(ServerConnectionCap, ChurnAtTheCapLeavesNothingForAShutdownToWaitFor) {
  Start(8);
  std::vector<Conn> open;
  for (int i = 0; i < 1500; i++) {
    open.push_back(Conn::Dial(port_, 2s));
    ASSERT_TRUE(open.back().ok());
    if (i % 100 == 99) {
      auto res = Fetch(port_, "GET", "/healthz");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->body, "ok");
      // Those the server closed to make room, so the test's descriptors stay few.
      std::erase_if(open, [](const Conn& c) {
        char byte = 0;
        return ::recv(c.fd(), &byte, 1, MSG_DONTWAIT) == 0;
      });
    }
  }
  const auto start = Clock::now();
  EXPECT_TRUE(server_->Shutdown(kShutdownTimeout)) << "a connection was left waiting";
  EXPECT_LT(Clock::now() - start, kShutdownTimeout);
}

// A provider that stalls (a transfer queue busy saving a large state file)
// delays /status and /metrics, never /healthz or the page, and the requests
// that pile up behind it share snapshots instead of each taking one.
TEST(ServerSlowSnapshot, LivenessAndPageStayAnswered) {
  class Gate : public StatsProvider {
   public:
    TransferStats GetStats() override {
      calls++;
      std::unique_lock lock(mu);
      cv.wait_for(lock, 30s, [&] { return open; });
      return {1, 1, 0, 0, 10};
    }
    void Open() {
      std::lock_guard lock(mu);
      open = true;
      cv.notify_all();
    }
    std::atomic<int> calls{0};

   private:
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  constexpr int kStatusRequests = 10;
  Registry registry;
  auto gate = std::make_shared<Gate>();
  registry.AttachTransfer(gate, nullptr, nullptr, nullptr);
  auto server = MustStart(registry);
  ASSERT_NE(server, nullptr);
  const uint16_t port = server->Port();

  std::vector<Conn> status;
  for (int i = 0; i < kStatusRequests; i++) {
    status.push_back(Conn::Dial(port));
    ASSERT_TRUE(status.back().Send(RequestText("GET", i % 2 ? "/status" : "/metrics")));
  }
  // Several of these, so that both I/O threads would have to be free.
  for (const char* path : {"/healthz", "/", "/healthz", "/healthz"}) {
    auto res = Fetch(port, "GET", path);
    ASSERT_TRUE(res) << path << " not answered while a snapshot is stalled";
    EXPECT_EQ(res->status, 200);
  }
  registry.RecordSegmentDownloaded("720p");  // and the registry takes reports

  gate->Open();
  for (int i = 0; i < kStatusRequests; i++) {
    auto res = status[i].Read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find(i % 2 ? "\"added\":1" : "segmill_transfer_added_total 1"),
              std::string::npos);
  }
  EXPECT_LT(gate->calls.load(), kStatusRequests);
}

}  // namespace
}  // namespace segmill::health
