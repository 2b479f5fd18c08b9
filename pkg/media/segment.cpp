#include "pkg/media/segment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "pkg/config/config.h"
#include "pkg/httpClient/error.h"
#include "pkg/utils/paths.h"

namespace segmill::media {

Result<std::string> SegmentJob::AbsoluteURL() const {
  auto ref = ParseUrl(URI);
  if (!ref) return Fail(ref.error());
  return ResolveReference(Variant->BaseURL, *ref).String();
}

std::string SegmentJob::Key() const { return fmt::format("{}:{}", Seq, URI); }

std::vector<http::Header> RequestHeaders() {
  return {{"User-Agent", config::kDefaultUserAgent}, {"Referer", config::kDefaultReferer}};
}

std::string safeFileName(std::string_view last_element) {
  std::string_view name = last_element;
  if (auto cut = name.find_first_of("?&#"); cut != std::string_view::npos) {
    name = name.substr(0, cut);
  }
  // "." and ".." would name the folder itself or its parent.
  if (name.empty() || name == "." || name == "..") {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return fmt::format("seg-{}.ts",
                       std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  }
  return std::string(name);
}

std::string SegmentFileName(std::string_view absolute_url) {
  std::string_view s = absolute_url;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
  return safeFileName(s);
}

std::string DisplayName(std::string_view key) {
  std::string_view last = key;
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last = last.substr(slash + 1);
  if (auto dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(0, dot);
  return std::string(last);
}

namespace {

std::string UniqueSuffix() {
  static std::atomic<uint64_t> counter{0};
  return fmt::format("{}-{}", ::getpid(), counter.fetch_add(1));
}

// Streams a 200 body into a temporary file; discards any other body.
class SegmentSink : public http::ResponseSink {
 public:
  SegmentSink(std::string dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  SegmentSink(const SegmentSink&) = delete;
  SegmentSink& operator=(const SegmentSink&) = delete;
  ~SegmentSink() override { Discard(); }

  Status Begin(int status) override {
    status_ = status;
    if (status != 200) return Ok();
    auto st = OpenFile();
    if (!st) error_ = st.error();
    return st;
  }

  Status Write(std::string_view data) override {
    if (status_ != 200) return Ok();
    if (!logging::WriteAll(fd_, data)) {
      error_ = Error::FromErrno(errno, "write", utils::SafeJoin(dir_, {name_}));
      return Fail(*error_);
    }
    bytes_ += static_cast<int64_t>(data.size());
    return Ok();
  }

  // The sink's own failure, which the client reports wrapped.
  const std::optional<Error>& error() const { return error_; }
  int status() const { return status_; }
  int64_t bytes() const { return bytes_; }
  bool started_file() const { return fd_ >= 0; }

 private:
  Status OpenFile() {
    if (auto st = utils::EnsureDir(dir_); !st) {
      // EnsureDir words its own error; keep the operating system's reason.
      const Error* cause = st.error().Cause();
      return Fail(
          Error::Wrap(cause ? *cause : st.error(), "failed to create output directory: {}"));
    }
    temp_path_ = fmt::format("{}/.{}.part-{}", dir_, name_, UniqueSuffix());
    fd_ = ::open(temp_path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      Error err = Error::FromErrno(errno, "open", utils::SafeJoin(dir_, {name_}));
      temp_path_.clear();
      return Fail(err);
    }
    return Ok();
  }

 public:
  // Moves the finished body into place.
  Status Commit() {
    std::string final_path = utils::SafeJoin(dir_, {name_});
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      Error err = Error::FromErrno(errno, "close", final_path);
      ::unlink(temp_path_.c_str());
      return Fail(err);
    }
    if (::rename(temp_path_.c_str(), final_path.c_str()) != 0) {
      Error err = Error::FromErrno(errno, "rename", final_path);
      ::unlink(temp_path_.c_str());
      return Fail(err);
    }
    temp_path_.clear();
    return Ok();
  }

  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    temp_path_.clear();
  }

 private:
  std::string dir_;
  std::string name_;
  std::string temp_path_;
  int fd_ = -1;
  std::optional<Error> error_;
  int status_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace

Status DownloadSegment(const Context& ctx, http::Client& client, const std::string& url,
                       const std::string& target_dir, const logging::Logger& logger) {
  const std::string name = SegmentFileName(url);
  const auto headers = RequestHeaders();
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) {
      logger.Debug("retrying segment download", {{"attempt", 1}, {"url", url}});
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    SegmentSink sink(target_dir, name);
    auto response = client.Get(ctx, url, headers, sink);
    if (!response) {
      // Failures of the file itself come back as they are.
      if (sink.error()) return Fail(*sink.error());
      // Once a 200 body has begun, a failure is a failed copy: not retried.
      if (sink.status() == 200 || attempt == 1) return Fail(response.error());
      continue;
    }
    if (response->status != 200) {
      if (response->status == 403 && attempt == 0) continue;
      return Fail(httpClient::NewHttpError(response->status));
    }
    if (sink.bytes() == 0) {
      sink.Discard();
      return Fail(fmt::format("zero-byte download for {}", url));
    }
    return sink.Commit();
  }
  return Fail(httpClient::NewHttpError(403));  // not reached: the loop always returns
}

}  // namespace segmill::media
