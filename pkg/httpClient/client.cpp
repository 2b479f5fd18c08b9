#include "pkg/httpClient/client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "pkg/httpClient/error.h"
#include "pkg/text/timetext.h"

namespace segmill::http {

namespace {

constexpr long kMaxRedirects = 10;
// Receive buffer of one transfer, held for as long as it runs. libcurl reads
// up to this much per receive call (and hands it over in pieces of at most
// 16 KiB). Each receive is also one turn of the loop, a poll and libcurl's
// bookkeeping, which cost more than the copying: on a local 600-segment
// recording, 64 KiB took a quarter less CPU than 16 KiB, and 128 KiB a tenth
// less than 64 KiB (alternating runs, user and system time together), which
// brings it within the CPU of one curl process fetching the same files four
// at a time; 256 KiB measured no better.
constexpr long kBufferSize = 128 * 1024;
// The longest single wait of the loop. Submissions, cancellations and
// libcurl's own timers wake it sooner; this only bounds the damage of a missed
// wake-up.
constexpr int kMaxPollMs = 1000;
// Idle connections kept for reuse, across all hosts.
constexpr long kIdleConnections = 64;

// Where libcurl comes with libssh2 (Debian's does), libcurl's start sets up
// libssh2, and libssh2 loads and registers every OpenSSL engine: 1.5 MiB of
// libcrypto made resident, for SSH protocols that no transfer here may use
// (CURLOPT_PROTOCOLS_STR below). libssh2 sets its crypto up on its first start
// only, so starting it first without crypto leaves libcurl's start without
// that cost. Found at run time, as libssh2 is libcurl's own dependency, not
// segmill's; a libcurl without it loses nothing.
void StartSshWithoutCrypto() {
  using SshInit = int (*)(int);
  constexpr int kNoCrypto = 0x0001;  // LIBSSH2_INIT_NO_CRYPTO
  if (auto init = reinterpret_cast<SshInit>(dlsym(RTLD_DEFAULT, "libssh2_init"))) {
    init(kNoCrypto);
  }
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    StartSshWithoutCrypto();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// libcurl's texts start with a capital; messages here are lower case throughout.
std::string LowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string Prefix(const std::string& url) { return fmt::format("Get \"{}\": ", url); }

Error Failure(const std::string& url, std::string_view reason) {
  return Error(fmt::format("{}{}", Prefix(url), reason));
}

Error Wrapped(const std::string& url, const Error& cause) {
  return Error::WithCause(Prefix(url) + cause.Message(), cause);
}

std::string Reason(CURLcode code, const char* detail, const RequestOptions& options) {
  std::string reason = LowerFirst(curl_easy_strerror(code));
  switch (code) {
    case CURLE_TOO_MANY_REDIRECTS:
      return fmt::format("stopped after {} redirects", kMaxRedirects);
    case CURLE_OPERATION_TIMEDOUT:
      // The only timeouts set here are the stall limits; the context's deadline
      // is watched by the transfer loop itself.
      if (options.stall_timeout > Duration::zero()) {
        return fmt::format("no progress for {}", FormatDuration(options.stall_timeout));
      }
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      // These say little on their own; libcurl's detail says what and where.
      if (detail != nullptr && detail[0] != '\0') {
        std::string more = LowerFirst(detail);
        while (!more.empty() && (more.back() == '\n' || more.back() == '\r')) more.pop_back();
        if (more != reason) reason += ": " + more;
      }
      break;
    default:
      break;
  }
  return reason;
}

// libcurl guesses a scheme for URLs without one ("host/path" becomes http);
// here a URL must say http or https itself.
std::optional<std::string> SchemeProblem(const std::string& url) {
  size_t colon = url.find("://");
  std::string scheme = url.substr(0, colon == std::string::npos ? 0 : colon);
  std::string lower = scheme;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "http" || lower == "https") return std::nullopt;
  return fmt::format("unsupported protocol scheme \"{}\"", scheme);
}

bool ValidHeader(const Header& h) {
  if (h.name.empty()) return false;
  for (char c : h.name) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// What the body callback needs to reach the sink.
struct BodyState {
  CURL* easy = nullptr;
  ResponseSink* sink = nullptr;
  bool begun = false;
  int64_t bytes = 0;
  std::optional<Error> sink_error;
  // The error status that ended a transfer whose sink takes none.
  int refused_status = 0;
};

// A final status the sink does not take as a response.
bool Refuses(const ResponseSink& sink, int status) {
  return status >= kFirstErrorStatus && !sink.TakesErrorStatus();
}

// Bytes moved so far in either direction; any change is progress.
int64_t Progress(CURL* easy) {
  curl_off_t body = 0;
  long headers = 0;
  long request = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headers);
  curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request);
  return static_cast<int64_t>(body) + headers + request;
}

int ResponseCode(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<BodyState*>(user);
  const size_t n = size * count;
  // Any count other than n makes libcurl end the transfer with a write error.
  const size_t abort = n == 0 ? 1 : 0;
  if (!state->begun) {
    state->begun = true;
    const int status = ResponseCode(state->easy);
    if (Refuses(*state->sink, status)) {
      // An error page is never handed on as if it were the body asked for.
      state->refused_status = status;
      return abort;
    }
    if (auto s = state->sink->Begin(status); !s) {
      state->sink_error = s.error();
      return abort;
    }
  }
  if (n == 0) return 0;
  if (auto s = state->sink->Write(std::string_view(data, n)); !s) {
    state->sink_error = s.error();
    return abort;
  }
  state->bytes += static_cast<int64_t>(n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// The scheme, host and port of a URL: what connections are counted by.
std::string HostKey(const std::string& url) {
  size_t begin = url.find("://");
  begin = begin == std::string::npos ? 0 : begin + 3;
  size_t end = url.find_first_of("/?#", begin);
  std::string key = url.substr(0, end);
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// One request, from Start to its completion. Owned by the loop's table.
struct Transfer {
  uint64_t id = 0;
  Context ctx = Context::Background();
  std::string url;
  std::string host;
  Slist headers;
  ResponseSink* sink = nullptr;
  RequestOptions options;
  Completion done;
  Clock::time_point not_before;
  std::optional<Error> early;  // refused before it started

  Easy easy;
  BodyState body;
  std::array<char, CURL_ERROR_SIZE> errbuf{};
  DoneRegistration cancel_reg;
  bool running = false;  // added to the multi handle
  int64_t progress = 0;
  Clock::time_point last_progress;
};

struct Timer {
  Clock::time_point when;
  uint64_t order = 0;
  std::function<void()> fn;
  bool operator>(const Timer& o) const { return when != o.when ? when > o.when : order > o.order; }
};

struct Delayed {
  Clock::time_point when;
  uint64_t id = 0;
  bool operator>(const Delayed& o) const { return when != o.when ? when > o.when : id > o.id; }
};

}  // namespace

struct Session::Impl {
  std::vector<Header> headers;
  CURLSH* share = nullptr;
  // libcurl locks the shared jar through these, one per kind of data.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Impl*>(self)->locks[static_cast<size_t>(data)].unlock();
  }

  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }
};

Session::Session() : impl_(std::make_unique<Impl>()) {}
Session::~Session() = default;

const std::vector<Header>& Session::Headers() const { return impl_->headers; }

Result<std::shared_ptr<Session>> OpenSession(SessionOptions options) {
  GlobalInit();
  for (const Header& h : options.headers) {
    if (!ValidHeader(h)) return Fail(fmt::format("invalid header \"{}\"", h.name));
  }
  auto session = std::make_shared<Session>();
  Session::Impl& impl = *session->impl_;
  impl.headers = std::move(options.headers);
  impl.share = curl_share_init();
  if (impl.share == nullptr) return Fail("cannot initialise libcurl's cookie jar");
  curl_share_setopt(impl.share, CURLSHOPT_LOCKFUNC, &Session::Impl::Lock);
  curl_share_setopt(impl.share, CURLSHOPT_UNLOCKFUNC, &Session::Impl::Unlock);
  curl_share_setopt(impl.share, CURLSHOPT_USERDATA, &impl);
  if (curl_share_setopt(impl.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
    return Fail("cannot initialise libcurl's cookie jar");
  }
  if (!options.cookie_file.empty()) {
    // A handle of its own reads the file into the shared jar once; were the
    // file named on every request, each would read it again over the cookies
    // the origin has set since.
    Easy loader(curl_easy_init());
    if (loader == nullptr ||
        curl_easy_setopt(loader.get(), CURLOPT_SHARE, impl.share) != CURLE_OK ||
        curl_easy_setopt(loader.get(), CURLOPT_COOKIEFILE, options.cookie_file.c_str()) !=
            CURLE_OK ||
        curl_easy_setopt(loader.get(), CURLOPT_COOKIELIST, "RELOAD") != CURLE_OK) {
      return Fail(fmt::format("cannot read the cookie file {}", options.cookie_file));
    }
  }
  return session;
}

struct Client::Impl {
  const ClientOptions options;
  CURLM* multi = nullptr;
  std::thread thread;
  std::thread::id thread_id;

  // Shared with other threads, guarded by mu.
  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> submitted;
  std::vector<uint64_t> cancelled;
  std::vector<Timer> new_timers;
  bool stopping = false;
  uint64_t next_id = 0;

  // The loop's own state.
  std::unordered_map<uint64_t, std::unique_ptr<Transfer>> transfers;
  std::map<std::string, std::deque<uint64_t>> waiting;  // by host, in arrival order
  std::map<std::string, int> running_per_host;
  // The transfers added to the multi handle: only these can stall, and there
  // are few of them however many wait for a connection.
  std::unordered_set<uint64_t> running_ids;
  std::priority_queue<Delayed, std::vector<Delayed>, std::greater<>> delayed;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  uint64_t timer_order = 0;

  explicit Impl(ClientOptions opts) : options(opts) {
    GlobalInit();  // before any other libcurl call
    multi = curl_multi_init();
    if (multi != nullptr) {
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                        static_cast<long>(std::max(1, options.max_host_connections)));
      // libcurl sizes its cache of idle connections by the transfers added at
      // the moment; as they come and go it would close connections that the
      // next request then opens again.
      curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kIdleConnections);
    }
    thread = std::thread([this] { Loop(); });
    thread_id = thread.get_id();
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    Wake();
    thread.join();
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void Wake() {
    if (multi != nullptr) curl_multi_wakeup(multi);
  }

  void Submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      submitted.push_back(std::move(t));
    }
    Wake();
  }

  // Runs on whatever thread ends the request's context.
  void Cancel(uint64_t id) {
    {
      std::lock_guard lock(mu);
      cancelled.push_back(id);
    }
    Wake();
  }

  void Loop() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> incoming;
      std::vector<uint64_t> cancels;
      std::vector<Timer> added;
      bool stop = false;
      {
        std::lock_guard lock(mu);
        incoming.swap(submitted);
        cancels.swap(cancelled);
        added.swap(new_timers);
        stop = stopping;
      }
      for (auto& t : incoming) Accept(std::move(t));
      for (Timer& timer : added) timers.push(std::move(timer));
      if (stop) {
        // Everything still open ends now; completions may start more, which
        // end the same way on the next turn.
        while (!timers.empty()) timers.pop();
        std::vector<uint64_t> ids;
        for (const auto& [id, t] : transfers) ids.push_back(id);
        for (uint64_t id : ids) Finish(id, Fail(Failure(transfers.at(id)->url, "client closed")));
        std::lock_guard lock(mu);
        if (submitted.empty() && transfers.empty()) return;
        continue;
      }
      for (uint64_t id : cancels) {
        auto it = transfers.find(id);
        if (it == transfers.end()) continue;
        Finish(id, Fail(Wrapped(it->second->url, ContextError(it->second->ctx))));
      }
      const auto now = Clock::now();
      while (!delayed.empty() && delayed.top().when <= now) {
        const uint64_t id = delayed.top().id;
        delayed.pop();
        if (auto it = transfers.find(id); it != transfers.end()) Queue(*it->second);
      }
      int still_running = 0;
      if (multi != nullptr) curl_multi_perform(multi, &still_running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        const uint64_t id = reinterpret_cast<uintptr_t>(priv);
        const CURLcode code = msg->data.result;
        Complete(id, code);
      }
      int timeout_ms = CheckStalls();
      RunTimers();
      const auto after = Clock::now();
      if (!delayed.empty()) timeout_ms = std::min(timeout_ms, MsUntil(delayed.top().when, after));
      if (!timers.empty()) timeout_ms = std::min(timeout_ms, MsUntil(timers.top().when, after));
      long curl_timeout = -1;
      curl_multi_timeout(multi, &curl_timeout);
      if (curl_timeout >= 0) timeout_ms = std::min<int>(timeout_ms, static_cast<int>(curl_timeout));
      curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr);
    }
  }

  static int MsUntil(Clock::time_point when, Clock::time_point now) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, kMaxPollMs));
  }

  static Error ContextError(const Context& ctx) {
    auto err = ctx.Err();
    return err ? *err : Error::Canceled();
  }

  void Accept(std::unique_ptr<Transfer> t) {
    const uint64_t id = t->id;
    Transfer& ref = *t;
    transfers.emplace(id, std::move(t));
    if (ref.early) {
      Finish(id, Fail(*ref.early));
      return;
    }
    if (ref.ctx.Done()) {
      Finish(id, Fail(Wrapped(ref.url, ContextError(ref.ctx))));
      return;
    }
    if (ref.not_before > Clock::now()) {
      delayed.push({ref.not_before, id});
      return;
    }
    Queue(ref);
  }

  // Starts the transfer when its host has a free connection, else queues it.
  void Queue(Transfer& t) {
    if (running_per_host[t.host] < std::max(1, options.max_host_connections)) {
      Run(t);
      return;
    }
    waiting[t.host].push_back(t.id);
  }

  void Run(Transfer& t) {
    t.easy.reset(curl_easy_init());
    if (t.easy == nullptr || multi == nullptr) {
      Finish(t.id, Fail(Failure(t.url, "cannot initialise libcurl")));
      return;
    }
    CURL* easy = t.easy.get();
    t.body.easy = easy;
    t.body.sink = t.sink;
    bool set_ok = true;
    auto set = [&](CURLoption opt, auto value) {
      if (curl_easy_setopt(easy, opt, value) != CURLE_OK) set_ok = false;
    };
    set(CURLOPT_URL, t.url.c_str());
    set(CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<uintptr_t>(t.id)));
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_BUFFERSIZE, kBufferSize);
    set(CURLOPT_ERRORBUFFER, t.errbuf.data());
    set(CURLOPT_WRITEFUNCTION, &OnBody);
    set(CURLOPT_WRITEDATA, &t.body);
    if (t.headers) set(CURLOPT_HTTPHEADER, t.headers.get());
    if (options.session) {
      set(CURLOPT_SHARE, options.session->impl().share);
      set(CURLOPT_COOKIEFILE, "");  // the cookie engine on, with the shared jar
    }
    const Duration stall = t.options.stall_timeout;
    if (stall > Duration::zero()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(stall).count();
      auto secs = std::max<long>(
          1, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(stall).count()));
      set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME, secs);
    }
    if (!set_ok) {
      Finish(t.id, Fail(Failure(t.url, "invalid URL or option")));
      return;
    }
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      Finish(t.id, Fail(Failure(t.url, "cannot start transfer")));
      return;
    }
    t.running = true;
    running_ids.insert(t.id);
    ++running_per_host[t.host];
    t.last_progress = Clock::now();
  }

  // libcurl's low-speed check averages over a few seconds, so a transfer that
  // stops dead mid-body would outlive the stall limit by that much; the loop
  // watches for a plain lack of progress itself. Returns how long the loop may
  // sleep before the next check is due.
  int CheckStalls() {
    int timeout_ms = kMaxPollMs;
    const auto now = Clock::now();
    std::vector<uint64_t> stalled;
    for (uint64_t id : running_ids) {
      const auto& t = transfers.at(id);
      const Duration stall = t->options.stall_timeout;
      if (stall <= Duration::zero()) continue;
      if (int64_t p = Progress(t->easy.get()); p != t->progress) {
        t->progress = p;
        t->last_progress = now;
      } else if (now - t->last_progress >= stall) {
        stalled.push_back(id);
        continue;
      }
      timeout_ms = std::min(timeout_ms, std::max(1, MsUntil(t->last_progress + stall, now)));
    }
    for (uint64_t id : stalled) {
      Transfer& t = *transfers.at(id);
      Finish(id, Fail(Failure(t.url, Reason(CURLE_OPERATION_TIMEDOUT, nullptr, t.options))));
    }
    return timeout_ms;
  }

  void RunTimers() {
    const auto now = Clock::now();
    while (!timers.empty() && timers.top().when <= now) {
      std::function<void()> fn = std::move(const_cast<Timer&>(timers.top()).fn);
      timers.pop();
      fn();
    }
  }

  void Complete(uint64_t id, CURLcode code) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    Transfer& t = *it->second;
    if (t.body.refused_status != 0) {
      Finish(id, Fail(httpClient::NewHttpStatusError(t.url, t.body.refused_status)));
      return;
    }
    if (t.body.sink_error) {
      Finish(id, Fail(Wrapped(t.url, *t.body.sink_error)));
      return;
    }
    if (code != CURLE_OK) {
      Finish(id, Fail(Failure(t.url, Reason(code, t.errbuf.data(), t.options))));
      return;
    }
    const int status = ResponseCode(t.easy.get());
    if (!t.body.begun && Refuses(*t.sink, status)) {
      Finish(id, Fail(httpClient::NewHttpStatusError(t.url, status)));
      return;
    }
    if (!t.body.begun) {
      // An empty body: the sink still learns the status.
      if (auto s = t.sink->Begin(status); !s) {
        Finish(id, Fail(Wrapped(t.url, s.error())));
        return;
      }
    }
    Finish(id, Response{.status = status, .body_bytes = t.body.bytes});
  }

  // Ends a transfer: frees its connection slot, lets the next one of its host
  // start, and calls its completion.
  void Finish(uint64_t id, Result<Response> result) {
    auto it = transfers.find(id);
    if (it == transfers.end()) return;
    std::unique_ptr<Transfer> t = std::move(it->second);
    transfers.erase(it);
    // Waits for a cancellation callback running right now; after this none comes.
    t->cancel_reg.Reset();
    if (t->running) {
      // Removing an unfinished transfer closes its connection, so a cancelled
      // response never leaks into the next request.
      curl_multi_remove_handle(multi, t->easy.get());
      t->running = false;
      running_ids.erase(t->id);
      auto& count = running_per_host[t->host];
      --count;
      auto w = waiting.find(t->host);
      while (w != waiting.end() && !w->second.empty() && count < options.max_host_connections) {
        const uint64_t next = w->second.front();
        w->second.pop_front();
        if (auto n = transfers.find(next); n != transfers.end()) Run(*n->second);
      }
      if (w != waiting.end() && w->second.empty()) waiting.erase(w);
      if (count <= 0) running_per_host.erase(t->host);
    }
    t->easy.reset();
    Completion done = std::move(t->done);
    t.reset();
    if (done) done(std::move(result));
  }
};

Client::Client() : Client(ClientOptions{}) {}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(options)) {}

Client::~Client() = default;

bool Client::OnClientThread() const { return std::this_thread::get_id() == impl_->thread_id; }

void Client::At(Clock::time_point when, std::function<void()> fn) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->new_timers.push_back(Timer{when, impl_->timer_order++, std::move(fn)});
  }
  impl_->Wake();
}

void Client::Start(const Context& ctx, const std::string& url, const std::vector<Header>& headers,
                   ResponseSink& sink, const RequestOptions& options, Completion done,
                   Clock::time_point not_before) {
  auto t = std::make_unique<Transfer>();
  t->ctx = ctx;
  t->url = url;
  t->host = HostKey(url);
  t->sink = &sink;
  t->options = options;
  t->done = std::move(done);
  t->not_before = not_before;
  if (url.find('\0') != std::string::npos) {
    t->early = Failure(url, "invalid URL");
  } else if (auto problem = SchemeProblem(url)) {
    t->early = Failure(url, *problem);
  } else if (impl_->multi == nullptr) {
    t->early = Failure(url, "cannot initialise libcurl");
  }
  // The session's headers first, each unless the request names it itself.
  std::vector<const Header*> sent;
  if (const auto& session = impl_->options.session) {
    for (const Header& h : session->Headers()) {
      const bool replaced = std::ranges::any_of(
          headers, [&](const Header& own) { return SameName(own.name, h.name); });
      if (!replaced) sent.push_back(&h);
    }
  }
  for (const Header& h : headers) sent.push_back(&h);
  for (const Header* h : sent) {
    if (t->early) break;
    if (!ValidHeader(*h)) {
      t->early = Failure(url, fmt::format("invalid header \"{}\"", h->name));
      break;
    }
    // "Name;" is how libcurl is told to send a header with an empty value.
    std::string line = h->value.empty() ? h->name + ";" : h->name + ": " + h->value;
    curl_slist* next = curl_slist_append(t->headers.get(), line.c_str());
    if (next == nullptr) {
      t->early = Failure(url, "out of memory");
      break;
    }
    (void)t->headers.release();
    t->headers.reset(next);
  }
  {
    std::lock_guard lock(impl_->mu);
    t->id = ++impl_->next_id;
  }
  const uint64_t id = t->id;
  Impl* impl = impl_.get();
  // Registered before the transfer is handed over, so no cancellation is
  // missed; one that comes first is seen when the loop accepts the transfer.
  t->cancel_reg = ctx.OnDone([impl, id] { impl->Cancel(id); });
  impl_->Submit(std::move(t));
}

Result<Response> Client::Get(const Context& ctx, const std::string& url,
                             const std::vector<Header>& headers, ResponseSink& sink,
                             const RequestOptions& options) {
  if (OnClientThread()) return Fail(Failure(url, "blocking request on the client's own thread"));
  if (auto err = ctx.Err()) return Fail(Wrapped(url, *err));
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result<Response>> result;
  Start(ctx, url, headers, sink, options, [&](Result<Response> r) {
    std::lock_guard lock(mu);
    result = std::move(r);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

Status TextSink::Write(std::string_view data) {
  if (text_.size() + data.size() > max_bytes_) {
    return Fail(fmt::format("response body larger than {} bytes", max_bytes_));
  }
  text_.append(data);
  return Ok();
}

Result<std::pair<int, std::string>> Client::GetText(const Context& ctx, const std::string& url,
                                                    const std::vector<Header>& headers,
                                                    const RequestOptions& options,
                                                    size_t max_bytes) {
  TextSink sink(max_bytes, /*takes_error_status=*/false);
  auto response = Get(ctx, url, headers, sink, options);
  if (!response) return Fail(response.error());
  return std::pair<int, std::string>(response->status, sink.Take());
}

}  // namespace segmill::http
