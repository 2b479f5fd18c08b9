#include "pkg/platform/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <mutex>
#include <optional>

#include "pkg/platform/timetext.h"

namespace segmill::http {

namespace {

constexpr long kMaxRedirects = 10;
// Receive buffer of one transfer, held for as long as it runs. libcurl hands
// the body over in pieces of at most 16 KiB whatever this is, so a larger
// buffer saves only receive calls, while every concurrent download pays for it
// in resident memory.
constexpr long kBufferSize = 16 * 1024;
// Idle transfer handles kept for reuse; each may hold open connections.
constexpr size_t kMaxIdleTransfers = 32;
// The longest single wait of the transfer loop. Cancellation and libcurl's own
// timers wake it sooner; this only bounds the damage of a missed wake-up.
constexpr int kMaxPollMs = 1000;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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
};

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
    if (auto s = state->sink->Begin(ResponseCode(state->easy)); !s) {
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

// A multi handle that drives one request at a time. It is kept between
// requests because its connection cache is what lets the next request, on
// whatever thread, reuse a connection. Easy handles are made per request: they
// are cheap, and a fresh one carries no state of a failed transfer.
struct Transfer {
  CURLM* multi = curl_multi_init();

  Transfer() = default;
  ~Transfer() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
};

}  // namespace

struct Client::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  std::mutex pool_mu;
  std::vector<std::unique_ptr<Transfer>> idle;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  Impl() {
    GlobalInit();  // before any other libcurl call
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // Connections are not put in the share: libcurl does not support using a
    // shared connection cache from concurrent threads. They live in the
    // multi handles of the pooled transfers instead, which pass from request
    // to request and from thread to thread.
  }

  ~Impl() {
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  std::unique_ptr<Transfer> Acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    auto t = std::make_unique<Transfer>();
    if (t->multi == nullptr) return nullptr;
    return t;
  }

  void Release(std::unique_ptr<Transfer> t) {
    std::lock_guard lock(pool_mu);
    if (idle.size() < kMaxIdleTransfers) idle.push_back(std::move(t));
  }
};

Client::Client() : impl_(std::make_unique<Impl>()) {}

Client::~Client() = default;

Result<Response> Client::Get(const Context& ctx, const std::string& url,
                             const std::vector<Header>& headers, ResponseSink& sink,
                             const RequestOptions& options) {
  if (auto err = ctx.Err()) return Fail(Wrapped(url, *err));
  if (url.find('\0') != std::string::npos) return Fail(Failure(url, "invalid URL"));
  if (auto problem = SchemeProblem(url)) return Fail(Failure(url, *problem));

  Slist header_list;
  for (const Header& h : headers) {
    if (!ValidHeader(h)) return Fail(Failure(url, fmt::format("invalid header \"{}\"", h.name)));
    // "Name;" is how libcurl is told to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(header_list.get(), line.c_str());
    if (next == nullptr) return Fail(Failure(url, "out of memory"));
    header_list.release();
    header_list.reset(next);
  }

  if (impl_->share == nullptr) return Fail(Failure(url, "cannot initialise libcurl"));
  Easy easy_handle(curl_easy_init());
  std::unique_ptr<Transfer> transfer = impl_->Acquire();
  if (easy_handle == nullptr || transfer == nullptr) {
    return Fail(Failure(url, "cannot initialise libcurl"));
  }
  CURL* easy = easy_handle.get();
  CURLM* multi = transfer->multi;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  BodyState body;
  body.easy = easy;
  body.sink = &sink;
  bool set_ok = true;
  auto set = [&](CURLoption opt, auto value) {
    if (curl_easy_setopt(easy, opt, value) != CURLE_OK) set_ok = false;
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_SHARE, impl_->share);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_BUFFERSIZE, kBufferSize);
  set(CURLOPT_ERRORBUFFER, errbuf.data());
  set(CURLOPT_WRITEFUNCTION, &OnBody);
  set(CURLOPT_WRITEDATA, &body);
  if (header_list) set(CURLOPT_HTTPHEADER, header_list.get());
  if (options.stall_timeout > Duration::zero()) {
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(options.stall_timeout).count();
    auto secs = std::max<long>(
        1,
        static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options.stall_timeout).count()));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, secs);
  }
  if (!set_ok) {
    impl_->Release(std::move(transfer));
    return Fail(Failure(url, "invalid URL or option"));
  }

  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    impl_->Release(std::move(transfer));
    return Fail(Failure(url, "cannot start transfer"));
  }

  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  // libcurl's low-speed check averages over a few seconds, so a transfer that
  // stops dead mid-body would outlive the stall limit by that much; the loop
  // watches for a plain lack of progress itself.
  const Duration stall = options.stall_timeout;
  Clock::time_point last_progress = Clock::now();
  int64_t progress = 0;
  std::optional<Error> stop;  // why the loop gave up before libcurl finished
  std::optional<CURLcode> result;
  {
    // curl_multi_wakeup is the one multi call that is safe from another thread.
    DoneRegistration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        stop = Failure(url, LowerFirst(curl_multi_strerror(mc)));
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      if (result || running == 0) break;
      if (auto err = ctx.Err()) {
        stop = Wrapped(url, *err);
        break;
      }
      int timeout_ms = kMaxPollMs;
      if (stall > Duration::zero()) {
        const auto now = Clock::now();
        if (int64_t p = Progress(easy); p != progress) {
          progress = p;
          last_progress = now;
        } else if (now - last_progress >= stall) {
          stop = Failure(url, Reason(CURLE_OPERATION_TIMEDOUT, nullptr, options));
          break;
        }
        auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(last_progress + stall - now).count();
        timeout_ms = static_cast<int>(std::clamp<int64_t>(remaining, 1, timeout_ms));
      }
      if (deadline) {
        auto remaining =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (remaining <= 0) {
          stop = Wrapped(url, Error::DeadlineExceeded());
          break;
        }
        timeout_ms = static_cast<int>(std::min<int64_t>(timeout_ms, remaining));
      }
      mc = curl_multi_poll(multi, nullptr, 0, timeout_ms, nullptr);
      if (mc != CURLM_OK) {
        stop = Failure(url, LowerFirst(curl_multi_strerror(mc)));
        break;
      }
    }
  }

  const int status = ResponseCode(easy);
  std::string reason;
  if (result && *result != CURLE_OK) reason = Reason(*result, errbuf.data(), options);
  // Removing an unfinished transfer closes its connection, so a cancelled
  // response never leaks into the next request.
  curl_multi_remove_handle(multi, easy);
  impl_->Release(std::move(transfer));

  if (body.sink_error) return Fail(Wrapped(url, *body.sink_error));
  if (stop) return Fail(*stop);
  if (!result) return Fail(Failure(url, "transfer ended without a result"));
  if (*result != CURLE_OK) return Fail(Failure(url, reason));

  if (!body.begun) {
    // An empty body: the sink still learns the status.
    if (auto s = sink.Begin(status); !s) return Fail(Wrapped(url, s.error()));
  }
  return Response{.status = status, .body_bytes = body.bytes};
}

namespace {

class TextSink : public ResponseSink {
 public:
  explicit TextSink(size_t max_bytes) : max_bytes_(max_bytes) {}
  Status Begin(int) override { return Ok(); }
  Status Write(std::string_view data) override {
    if (text_.size() + data.size() > max_bytes_) {
      return Fail(fmt::format("response body larger than {} bytes", max_bytes_));
    }
    text_.append(data);
    return Ok();
  }
  std::string Take() { return std::move(text_); }

 private:
  size_t max_bytes_;
  std::string text_;
};

}  // namespace

Result<std::pair<int, std::string>> Client::GetText(const Context& ctx, const std::string& url,
                                                    const std::vector<Header>& headers,
                                                    const RequestOptions& options,
                                                    size_t max_bytes) {
  TextSink sink(max_bytes);
  auto response = Get(ctx, url, headers, sink, options);
  if (!response) return Fail(response.error());
  return std::pair<int, std::string>(response->status, sink.Take());
}

}  // namespace segmill::http
