/*
 * Drives the HTTP client against a scripted origin on the loopback address and checks both what
 * the caller gets back and what the origin saw arrive. The usual path is to add a route, lay a
 * fault over it, call Get with a sink that records or refuses data, then compare the result, the
 * sink's record and the origin's request list. The shared fixture gives each of its tests a fresh
 * origin and client, so request lists and connections start from nothing. Tests that need a host
 * cap, timers or a session build their own origin and client instead. Worker threads report
 * through atomics or a mutex, and their findings are read after a join or under the lock.
 */
#include "pkg/httpClient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/httpClient/error.h"
#include "tests/support/hls_origin.h"
#include "tests/support/temp_dir.h"

namespace segmill::http {
namespace {

using segmill::testing::Fault;
using segmill::testing::HlsOrigin;
using segmill::testing::MediaStream;
using segmill::testing::Reply;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Records what the client hands over, and whether it came in the promised order.
class RecordingSink : public ResponseSink {
 public:
  // A Begin that comes after body bytes sets the flag. A repeated Begin before the first byte does
  // not, but it shows as a second entry in begins_, which is why tests compare the whole vector
  // and not just its last element.
  Status Begin(int status) override {
    std::lock_guard lock(mu_);
    if (!body_.empty()) out_of_order_ = true;
    begins_.push_back(status);
    return Ok();
  }
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    if (begins_.empty()) out_of_order_ = true;
    body_.append(data);
    ++writes_;
    // Kept beside body_ as an atomic so that another thread can poll progress during a transfer
    // without taking mu_. It counts the same bytes as body_.size().
    bytes_ += data.size();
    return Ok();
  }
  std::vector<int> begins() {
    std::lock_guard lock(mu_);
    return begins_;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  bool out_of_order() {
    std::lock_guard lock(mu_);
    return out_of_order_;
  }
  size_t bytes() const { return bytes_.load(); }

 private:
  // Guards the fields below except bytes_. It is not mutable, so the accessors that lock it cannot
  // be const, while bytes() can.
  std::mutex mu_;
  std::vector<int> begins_;
  std::string body_;
  int writes_ = 0;
  bool out_of_order_ = false;
  std::atomic<size_t> bytes_{0};
};

// Builds n repeatable pseudo-random bytes, so a lost, repeated or swapped piece shows up in a
// comparison. Each step is a linear congruential update that wraps at 32 bits; the top byte is
// used because the low bits of such a generator repeat after short cycles. The first byte is 0xD3:
// 12345 * 1103515245 + 12345 wraps to 3554416254, and shifting right by 24 leaves 211. The seed is
// fixed, so a shorter pattern is a prefix of a longer one.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Start of the message for a request that failed without a usable answer. Refused status codes use
// another form, "GET " and the bare URL, which the status tests build themselves.
std::string Prefix(const std::string& url) { return "Get \"" + url + "\": "; }

// GoogleTest constructs a new fixture object for each test, including each row of a parameterized
// one, so no route, fault or pooled connection carries over.
class HttpClientTest : public ::testing::Test {
 protected:
  // The origin is already running when a test body begins; routes and faults are added to it
  // afterwards.
  void SetUp() override { origin_.Start(); }

  // Runs Get on another thread while `act` runs here; returns the result and
  // how long Get took after `act` returned.
  template <typename Act>
  std::pair<Result<Response>, Duration> GetWhile(const Context& ctx, const std::string& url,
                                                 RecordingSink& sink, Act act,
                                                 RequestOptions options = {}) {
    // Written by the thread and read only after join(), which orders the accesses, so neither this
    // nor `finished` needs a lock.
    std::optional<Result<Response>> result;
    Clock::time_point finished;
    std::thread t([&] {
      result = client_.Get(ctx, url, {}, sink, options);
      finished = Clock::now();
    });
    act();
    // Taken before join(), so the difference covers only the time Get went on after `act`. It is
    // negative if Get had already returned by then, which still passes an upper bound.
    const auto acted = Clock::now();
    t.join();
    return {std::move(*result), finished - acted};
  }

  // Declared before client_ and therefore destroyed after it: the client goes away while its peer
  // still exists.
  HlsOrigin origin_;
  Client client_;
};

TEST_F(HttpClientTest, StreamsBodyIntactInPiecesAfterBegin) {
  const std::string body = Pattern(3 << 20);
  origin_.AddRoute("/big", Reply{.body = body});
  RecordingSink sink;
  auto r = client_.Get(Context::Background(), origin_.Url("/big"), {}, sink);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body_bytes, static_cast<int64_t>(body.size()));
  EXPECT_EQ(sink.begins(), std::vector<int>{200});
  // Compared as a bool on purpose: EXPECT_EQ would print both 3 MiB binary strings on a mismatch.
  EXPECT_TRUE(sink.body() == body);
  EXPECT_GT(sink.writes(), 1);  // streamed, not handed over whole
  EXPECT_FALSE(sink.out_of_order());
}

// One answer the origin gives and what the client should make of it. A row with normal_body false
// needs a fault that has a body, because the tests dereference fault.body to learn the expected
// text.
struct StatusCase {
  std::string name;
  Fault fault;
  int status;
  bool normal_body;  // the route's own body, else the fault's
};

class HttpClientStatusTest : public HttpClientTest,
                             public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HttpClientStatusTest, StatusIsAResultNotAnError) {
  const StatusCase& c = GetParam();
  origin_.AddRoute("/r", Reply{.body = "normal body"});
  origin_.AddFault("/r", c.fault);
  RecordingSink sink;
  // An error status arrives like any other here: Begin gets the code, Write gets the body and the
  // result holds a value. RecordingSink does not override TakesErrorStatus, so this is the default
  // behaviour.
  auto r = client_.Get(Context::Background(), origin_.Url("/r"), {}, sink);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(sink.begins(), std::vector<int>{c.status});  // also for an empty body
  EXPECT_EQ(sink.body(), c.normal_body ? "normal body" : *c.fault.body);
  EXPECT_EQ(r->body_bytes, static_cast<int64_t>(sink.body().size()));
}

// A sink that collects a document: an error answer is never one.
class DocumentSink : public RecordingSink {
 public:
  bool TakesErrorStatus() const override { return false; }
};

// The same answers to a sink that takes no error status and to GetText: a
// status of 400 or more is an error naming the code and the URL, and no
// body byte of it reaches the caller.
TEST_P(HttpClientStatusTest, ErrorStatusFailsARequestForADocument) {
  const StatusCase& c = GetParam();
  origin_.AddRoute("/r", Reply{.body = "normal body"});
  origin_.AddFault("/r", c.fault);
  const std::string url = origin_.Url("/r");
  DocumentSink sink;
  // Two requests go to the same route, so the fault must still apply to the second one.
  auto r = client_.Get(Context::Background(), url, {}, sink);
  auto text = client_.GetText(Context::Background(), url, {});
  // Splits the rows by the client's own threshold: 206 and 200 are checked as successes and return
  // here, while 403, 404, 500 and 599 go on to the error checks.
  if (c.status < kFirstErrorStatus) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_TRUE(text.has_value()) << text.error().Message();
    EXPECT_EQ(text->first, c.status);
    EXPECT_EQ(text->second, c.normal_body ? "normal body" : *c.fault.body);
    return;
  }
  // The phrase may be empty, as for a code that has no standard text. The message then ends with
  // the number, "GET <url>: 599", with no trailing space.
  const std::string phrase(httpClient::StatusText(c.status));
  const std::string want =
      "GET " + url + ": " + std::to_string(c.status) + (phrase.empty() ? "" : " " + phrase);
  // Both entry points have to yield the same text, and the code must also be recoverable from the
  // error itself, so callers need not parse the message.
  for (const auto& err : {r.error(), text.error()}) {
    EXPECT_EQ(err.Message(), want);
    EXPECT_TRUE(httpClient::IsHTTPStatus(err, c.status));
  }
  EXPECT_TRUE(sink.begins().empty());
  EXPECT_EQ(sink.body(), "");
}

// The seven rows feed both status tests, giving fourteen in all. The last argument turns a row's
// name into the test's suffix, so names must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpClientStatusTest,
    ::testing::Values(StatusCase{"NotFound", Fault::HttpError(404), 404, false},
                      StatusCase{"ServerError", Fault::HttpError(500), 500, false},
                      StatusCase{"Forbidden", Fault::HttpError(403), 403, false},
                      StatusCase{"CodeWithoutPhrase", Fault::WithStatus(599), 599, true},
                      StatusCase{"Partial", Fault::WithStatus(206), 206, true},
                      StatusCase{"EmptyOk", Fault::Empty(), 200, false},
                      StatusCase{"EmptyNotFound", Fault{.status = 404, .body = ""}, 404, false}),
    [](const auto& info) { return info.param.name; });

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesAnEleventh) {
  // /hop/k redirects to /hop/k-1, alternating codes and absolute/relative targets.
  origin_.AddRoute("/hop/0", Reply{.body = "arrived"});
  const int codes[] = {301, 302, 307, 308};
  // With k % 4 as the index and odd k absolute, /hop/1 answers 302 with a full URL, /hop/2 answers
  // 307 with a bare path, /hop/3 is 308 and absolute, /hop/4 is 301 and relative. Each hop lowers
  // k by one, so starting at /hop/k takes exactly k redirects to arrive.
  for (int k = 1; k <= 11; ++k) {
    std::string next = "/hop/" + std::to_string(k - 1);
    origin_.AddRoute("/hop/" + std::to_string(k),
                     Reply::RedirectTo(codes[k % 4], k % 2 ? origin_.Url(next) : next));
  }

  RecordingSink ok_sink;
  auto ok = client_.Get(Context::Background(), origin_.Url("/hop/10"), {}, ok_sink);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok_sink.begins(), std::vector<int>{200});
  EXPECT_EQ(ok_sink.body(), "arrived");  // no redirect bodies mixed in

  // Eleven hops are one more than allowed. The sink must not even see Begin, and the error names
  // the URL that was asked for, not the hop where the client gave up.
  RecordingSink refused_sink;
  const std::string url = origin_.Url("/hop/11");
  auto refused = client_.Get(Context::Background(), url, {}, refused_sink);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), Prefix(url) + "stopped after 10 redirects");
  EXPECT_TRUE(refused_sink.begins().empty());
  // The one request is from the first chain; the refused one stopped short of the final page.
  EXPECT_EQ(origin_.RequestCount("/hop/0"), 1);
}

TEST_F(HttpClientTest, FailuresAreErrorsWithTheUrl) {
  origin_.AddRoute("/to-file", Reply::RedirectTo(302, "file:///etc/passwd"));
  origin_.AddRoute("/to-ftp", Reply::RedirectTo(302, "ftp://127.0.0.1:1/x"));
  origin_.AddRoute("/seg", Reply{.body = Pattern(100000)});
  origin_.AddFault("/seg", Fault::DropMidBody());
  origin_.AddRoute("/gone", Reply{.body = "x"});
  origin_.AddFault("/gone", Fault::DropConnection());

  // Covers refused schemes (in either letter case, and as redirect targets), broken connections
  // and malformed URLs. The last entry gives its length, 19, because the literal holds a NUL:
  // built from the pointer alone, the string would stop at 17 characters and be a well-formed URL.
  const std::vector<std::string> urls = {
      "file:///etc/passwd",
      "FILE:///etc/passwd",
      "ftp://127.0.0.1:1/x",
      "dict://127.0.0.1:1/x",
      origin_.Url("/to-file"),
      origin_.Url("/to-ftp"),
      origin_.Url("/seg"),   // connection closed mid-body
      origin_.Url("/gone"),  // closed without a response
      "http://127.0.0.1:1/x",
      "",
      "not a url",
      "127.0.0.1:1/x",  // no scheme: not guessed
      "http://[::1",
      "http://127.0.0.1:99999/x",
      std::string("http://127.0.0.1/\0x", 19),
  };
  for (const std::string& url : urls) {
    // Adds the URL to any failure message in this scope; without it, a failing entry of the list
    // could not be told from the others.
    SCOPED_TRACE(url);
    RecordingSink sink;
    auto r = client_.Get(Context::Background(), url, {}, sink);
    ASSERT_FALSE(r.has_value()) << "status " << r->status;
    // The prefix holds the URL as the caller passed it, so /to-file and /to-ftp report the http
    // address and not the redirect target.
    EXPECT_THAT(r.error().Message(), StartsWith(Prefix(url)));
    // Callers tell their own cancellation or deadline from a transport failure by these codes, so
    // an ordinary failure must match neither.
    EXPECT_FALSE(Is(r.error(), kCanceled) || Is(r.error(), kDeadlineExceeded));
    // An account file normally has a "root:" entry, so its absence shows that no local file was
    // delivered to the sink.
    EXPECT_THAT(sink.body(), ::testing::Not(HasSubstr("root:")));
  }
  RecordingSink sink;
  // The whole message is pinned for this one cause. It relies on nothing listening on loopback
  // port 1.
  auto refused = client_.Get(Context::Background(), "http://127.0.0.1:1/x", {}, sink);
  EXPECT_EQ(refused.error().Message(), "Get \"http://127.0.0.1:1/x\": couldn't connect to server");
}

TEST_F(HttpClientTest, SendsHeadersAndRefusesInjectedOnes) {
  origin_.AddRoute("/h", Reply{.body = "ok"});
  RecordingSink sink;
  auto r = client_.Get(Context::Background(), origin_.Url("/h"),
                       {{"User-Agent", "segmill-test"}, {"X-Empty", ""}}, sink);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto requests = origin_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("User-Agent"), "segmill-test");
  EXPECT_EQ(requests[0].Header("X-Empty"), "");

  // A CR LF inside a name or value would end the header line and start another one on the wire. An
  // empty name and a name with a space are not valid header names either. Each is tried alone, so
  // one refusal cannot hide another.
  for (const Header& bad : std::vector<Header>{{"X-A", "v\r\nX-Injected: 1"},
                                               {"X-B\r\nX-Injected", "1"},
                                               {"", "v"},
                                               {"Bad Name", "v"}}) {
    RecordingSink s;
    auto e = client_.Get(Context::Background(), origin_.Url("/h"), {bad}, s);
    ASSERT_FALSE(e.has_value());
    EXPECT_THAT(e.error().Message(), HasSubstr("invalid header"));
  }
  EXPECT_EQ(origin_.Requests().size(), 1u);  // none of them was sent
}

// Cancellation must end a transfer at once, whether the response has started or not.
class HttpClientCancelTest : public HttpClientTest,
                             public ::testing::WithParamInterface<bool /*body started*/> {};

TEST_P(HttpClientCancelTest, CancelFromAnotherThreadEndsTransfer) {
  const bool body_started = GetParam();
  origin_.AddRoute("/slow", Reply{.body = Pattern(100000)});
  // Trickle sends the 100000 bytes in pieces of 1000 every 100 ms, about 10 s in all, so a cancel
  // after the first piece lands well inside the body. Delay holds back the whole answer for 60 s,
  // so the other case is cancelled before any response.
  origin_.AddFault("/slow", body_started ? Fault::Trickle(1000, 100ms) : Fault::Delay(60s));
  auto [ctx, cancel] = WithCancel(Context::Background());
  RecordingSink sink;
  const std::string url = origin_.Url("/slow");
  auto [r, after_cancel] = GetWhile(ctx, url, sink, [&] {
    if (body_started) {
      // Polls for at most 5 s (500 * 10 ms). If no byte ever comes, the cancel still happens and
      // the last check fails, instead of the test hanging.
      for (int i = 0; i < 500 && sink.bytes() == 0; ++i) std::this_thread::sleep_for(10ms);
    } else {
      // Waits until the origin has the request, so that the cancel hits a transfer in flight and
      // not one that has yet to be sent.
      origin_.WaitForRequests("/slow", 1, 5s);
    }
    cancel();
  });
  ASSERT_FALSE(r.has_value());
  // Far below the 10 s or 60 s the origin would need, so only the cancel can have ended the
  // transfer this early.
  EXPECT_LT(after_cancel, 2s);
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_EQ(r.error().Message(), Prefix(url) + "context canceled");
  // Confirms that the intended phase was really hit: some bytes for MidBody, none for BeforeHead.
  EXPECT_EQ(body_started, sink.bytes() > 0);
}

INSTANTIATE_TEST_SUITE_P(Phases, HttpClientCancelTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MidBody" : "BeforeHead"; });

TEST_F(HttpClientTest, EndedContextSendsNothing) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context has ended before Get is called. No route exists for /x, as the request must not
  // reach the origin.
  cancel();
  RecordingSink sink;
  auto r = client_.Get(ctx, origin_.Url("/x"), {}, sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_TRUE(origin_.Requests().empty());
}

TEST_F(HttpClientTest, DeadlineEndsTransfer) {
  origin_.AddRoute("/slow", Reply{.body = "late"});
  origin_.AddFault("/slow", Fault::Delay(60s));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  RecordingSink sink;
  const auto start = Clock::now();
  auto r = client_.Get(ctx, origin_.Url("/slow"), {}, sink);
  // Called only after Get has returned, so the deadline alone can have ended the transfer; the
  // checks below also require that it is not reported as a cancellation.
  cancel();
  ASSERT_FALSE(r.has_value());
  // Leaves slack above the 300 ms deadline but stays far under the origin's 60 s delay.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));
  EXPECT_FALSE(Is(r.error(), kCanceled));
  EXPECT_THAT(r.error().Message(), EndsWith("context deadline exceeded"));
}

// `ok` is true where the transfer should finish despite the stall timeout.
struct StallCase {
  std::string name;
  Fault fault;
  bool ok;
};

class HttpClientStallTest : public HttpClientTest,
                            public ::testing::WithParamInterface<StallCase> {};

TEST_P(HttpClientStallTest, StallTimeoutEndsOnlyTransfersWithoutProgress) {
  const StallCase& c = GetParam();
  const std::string body = Pattern(2000);
  origin_.AddRoute("/s", Reply{.body = body});
  origin_.AddFault("/s", c.fault);
  RecordingSink sink;
  const auto start = Clock::now();
  // The timeout limits the time without progress, not the total. SlowButMoving delivers 2000 bytes
  // as ten pieces and takes about 3 s, three times the limit, yet no gap between pieces exceeds
  // 300 ms. StopsMidBody gets 500 bytes and then nothing for 60 s, so earlier progress must not
  // exempt it.
  auto r = client_.Get(Context::Background(), origin_.Url("/s"), {}, sink,
                       RequestOptions{.stall_timeout = 1s});
  const auto took = Clock::now() - start;
  if (c.ok) {
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_TRUE(sink.body() == body);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().Message(), HasSubstr("no progress for 1s"));
    // A stall has its own message and must not match the deadline code, since the caller's context
    // never ended.
    EXPECT_FALSE(Is(r.error(), kDeadlineExceeded));
    // The lower bound rules out a failure for some other, immediate reason; the upper one shows
    // that the client did not sit out the 60 s.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 10s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stalls, HttpClientStallTest,
    ::testing::Values(StallCase{"NeverStarts", Fault::Delay(60s), false},
                      StallCase{"StopsMidBody", Fault::Trickle(500, 60s), false},
                      // Slow but steady: 200 bytes every 300 ms for about 3 s.
                      StallCase{"SlowButMoving", Fault::Trickle(200, 300ms), true}),
    [](const auto& info) { return info.param.name; });

// Which call refuses, and whether there is a body at all. With an empty body no data is left to
// trigger a failing Write, so the refusal has to come from Begin.
struct SinkFailure {
  std::string name;
  bool empty_body;
  bool fail_in_begin;
};

// Refuses data with a recognisable error, either in Begin or in the first Write. When in_begin_ is
// false, Begin succeeds and the failure is left to Write.
class FailingSink : public ResponseSink {
 public:
  explicit FailingSink(bool in_begin) : in_begin_(in_begin) {}
  Status Begin(int) override {
    if (in_begin_) return Fail(Error("disk full", kPermission));
    return Ok();
  }
  Status Write(std::string_view) override {
    ++writes;
    return Fail(Error("disk full", kPermission));
  }
  // Counts attempts, including the refused one. A plain int is enough because the test reads it
  // after Get has returned.
  int writes = 0;

 private:
  bool in_begin_;
};

class HttpClientSinkTest : public HttpClientTest,
                           public ::testing::WithParamInterface<SinkFailure> {};

TEST_P(HttpClientSinkTest, SinkErrorAbortsAndIsTheCause) {
  const SinkFailure& c = GetParam();
  // 4 MiB is more than the client hands over in one piece, so a client that ignored the refusal
  // would call Write again and push the count past one.
  origin_.AddRoute("/r", Reply{.body = c.empty_body ? "" : Pattern(4 << 20)});
  FailingSink sink(c.fail_in_begin);
  const std::string url = origin_.Url("/r");
  auto r = client_.Get(Context::Background(), url, {}, sink);
  ASSERT_FALSE(r.has_value());
  // The sink's error is wrapped, not replaced: its text follows the usual prefix and its
  // kPermission code can still be found through the wrapping.
  EXPECT_EQ(r.error().Message(), Prefix(url) + "disk full");
  EXPECT_TRUE(Is(r.error(), kPermission));
  EXPECT_LE(sink.writes, 1);  // nothing more after the first refusal
}

INSTANTIATE_TEST_SUITE_P(Failures, HttpClientSinkTest,
                         ::testing::Values(SinkFailure{"Write", false, false},
                                           SinkFailure{"Begin", false, true},
                                           SinkFailure{"BeginOfEmptyBody", true, true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(HttpClientTest, GetTextRefusesBodiesOverTheLimit) {
  const std::string body = Pattern(1000);
  origin_.AddRoute("/t", Reply{.status = 203, .body = body});
  // The limit is inclusive: 1000 bytes pass a limit of 1000, and the same body fails at 999. The
  // unusual 203 shows that GetText hands back the status it received and does not assume 200.
  auto fits = client_.GetText(Context::Background(), origin_.Url("/t"), {}, {}, 1000);
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(fits->first, 203);
  EXPECT_TRUE(fits->second == body);

  auto over = client_.GetText(Context::Background(), origin_.Url("/t"), {}, {}, 999);
  ASSERT_FALSE(over.has_value());
  EXPECT_THAT(over.error().Message(), HasSubstr("larger than 999 bytes"));
}

TEST_F(HttpClientTest, ReusesConnectionsAcrossRequestsAndThreads) {
  const std::string media = "/v/index.m3u8";
  origin_.AddMedia(media, MediaStream{.segments = 10});
  for (int i = 0; i < 5; ++i) {
    auto r = client_.GetText(Context::Background(), origin_.Url(media), {});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // The origin tags each request with the connection it came in on, so the set's size is the
  // number of connections used. Five requests in a row must share one.
  std::set<uint64_t> sequential;
  for (const auto& req : origin_.Requests()) sequential.insert(req.connection);
  EXPECT_EQ(sequential.size(), 1u);

  // Drops the five earlier requests, so the second count covers only the threads' transfers.
  origin_.ClearRequests();
  constexpr int kThreads = 16;
  constexpr int kPerThread = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Offsets the threads against each other, so that they ask for different segments at about
        // the same time and a body delivered to the wrong transfer would not match. For t = 3 and
        // i = 9 the result is 12 % 10 = 2; it stays within 0 to 9, the ten segments of the stream.
        const int seq = (t + i) % 10;
        RecordingSink sink;
        auto r = client_.Get(Context::Background(), origin_.SegmentUrl(media, seq), {}, sink);
        // Workers count failures instead of asserting, since an ASSERT here would only leave the
        // lambda. Testing !r first keeps the status from being read on a failed result.
        if (!r || r->status != 200 || sink.body() != origin_.SegmentBytes(media, seq)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<uint64_t> concurrent;
  for (const auto& req : origin_.Requests()) concurrent.insert(req.connection);
  // One connection per transfer running at once, at most, instead of one per request.
  EXPECT_LE(concurrent.size(), static_cast<size_t>(kThreads));
}

// With a cap of two connections to a host, six slow requests at once use two
// connections; those waiting their turn do not count it as lack of progress.
TEST(HttpClientHostCap, RequestsBeyondTheCapWaitWithoutStalling) {
  HlsOrigin origin;
  origin.Start(4);
  origin.AddRoute("/slow", Reply{.body = "ok", .delay = 300ms});
  Client client(ClientOptions{.max_host_connections = 2});
  // Two connections serve six requests of 300 ms in three rounds, starting at about 0, 300 and 600
  // ms. The last pair therefore queues for longer than the 500 ms stall limit, while its own
  // transfer takes less; if queueing counted as a stall, those two would fail.
  RequestOptions options;
  options.stall_timeout = 500ms;  // less than the wait of the last ones
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = client.GetText(Context::Background(), origin.Url("/slow"), {}, options);
      if (!r || r->second != "ok") ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<uint64_t> connections;
  for (const auto& req : origin.Requests()) connections.insert(req.connection);
  // Exactly two: more would break the cap, and one would mean the requests were not run in
  // parallel.
  EXPECT_EQ(connections.size(), 2u);
}

// Start and At run their callbacks on the client's own thread, in time order.
TEST(HttpClientAsync, CompletionsAndTimersRunOnTheClientThread) {
  HlsOrigin origin;
  origin.Start();
  origin.AddRoute("/a", Reply::Text(200, "body"));
  Client client;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool on_thread = true;
  // Called from the callbacks. It combines the thread check over all events, so one callback on a
  // wrong thread leaves on_thread false for good, and it wakes the waiting test.
  auto note = [&](std::string e) {
    std::lock_guard lock(mu);
    on_thread = on_thread && client.OnClientThread();
    events.push_back(std::move(e));
    cv.notify_all();
  };
  TextSink sink(100);
  // Registered first but due last, so running timers in order of registration instead of time
  // would be noticed.
  client.At(Clock::now() + 200ms, [&] { note("late timer"); });
  client.At(Clock::now(), [&] { note("timer"); });
  client.Start(Context::Background(), origin.Url("/a"), {}, sink, {},
               [&](Result<Response> r) { note(r && r->status == 200 ? "done" : "failed"); });
  // The predicate reads `events`, so the lock is needed here; wait_for releases it while waiting,
  // which lets the callbacks append. It is held again for the checks that follow.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return events.size() == 3; }));
  EXPECT_TRUE(on_thread);
  // Only the last place is fixed. Whether "timer" or "done" comes first is left open, as the two
  // are independent.
  EXPECT_EQ(events.back(), "late timer");
  EXPECT_EQ(sink.Take(), "body");
}

}  // namespace
}  // namespace segmill::http

namespace segmill::http {
namespace {

// One session serves many clients: its headers go with every request (a
// request's own header of the same name wins), and its jar, filled from the
// cookie file and by the origin's answers, is shared by all of them.
TEST(SessionTest, HeadersAndCookiesReachEveryClientOfTheSession) {
  HlsOrigin origin;
  origin.AddRoute("/login", Reply{.headers = {{"Set-Cookie", "sess=s1; Path=/"}}, .body = "in"});
  origin.AddRoute("/data", Reply{.body = "data"});
  origin.Start();
  segmill::testing::TempDir dir;
  // A line in the Netscape cookie file format, with fields separated by tabs: host, subdomain
  // flag, path, secure flag, expiry, name, value. An expiry of 0 marks a session cookie. The host
  // must match the origin's address, or the cookie would not be sent.
  segmill::testing::WriteFile(dir.Join("cookies.txt"),
                              "127.0.0.1\tFALSE\t/\tFALSE\t0\tpre\tfrom-file\n");
  auto session = OpenSession({.headers = {{"X-Api-Key", "k 1"}, {"Accept", "text/*"}},
                              .cookie_file = dir.Join("cookies.txt")});
  ASSERT_TRUE(session.has_value()) << session.error().Message();
  Client first({.session = *session});
  Client second({.session = *session});
  // The control case: a client with no session must show none of its state.
  Client without;

  // The calls run one after another, and their order matters: the login through `first` has to
  // store its cookie before `second` asks for /data, which is how the shared jar is observed.
  auto get = [](Client& c, const std::string& url, std::vector<Header> headers = {}) {
    auto r = c.GetText(Context::Background(), url, headers);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
  };
  get(first, origin.Url("/login"));
  get(second, origin.Url("/data"), {{"accept", "video/*"}});
  get(without, origin.Url("/data"));

  // Requests were sequential, so the indexes follow the calls: 0 is the login, 1 the second
  // client, 2 the client without a session.
  auto requests = origin.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("X-Api-Key"), "k 1");
  // An exact match works here because only the file's cookie is in the jar before the login is
  // answered. Later the jar holds two, and the substring checks leave their order open.
  EXPECT_EQ(requests[0].Header("Cookie"), "pre=from-file");
  EXPECT_EQ(requests[1].Header("X-Api-Key"), "k 1");
  // The request spelled the name "accept" and the session "Accept", so overriding must ignore
  // letter case.
  EXPECT_EQ(requests[1].Header("Accept"), "video/*");
  EXPECT_THAT(requests[1].Header("Cookie"), HasSubstr("sess=s1"));
  EXPECT_THAT(requests[1].Header("Cookie"), HasSubstr("pre=from-file"));
  EXPECT_EQ(requests[2].Header("X-Api-Key"), "");
  EXPECT_EQ(requests[2].Header("Cookie"), "");
}

TEST(SessionTest, AnInvalidHeaderIsRefusedWithoutItsValue) {
  auto session =
      OpenSession({.headers = {{"X-Key", "s3cret\r\nX-Injected: 1"}}, .cookie_file = ""});
  ASSERT_FALSE(session.has_value());
  // Compares the full text, so any part of the value in the message would fail the test. The
  // refusal comes from OpenSession itself, before a client could use the header.
  EXPECT_EQ(session.error().Message(), "invalid header \"X-Key\"");
}

}  // namespace
}  // namespace segmill::http
