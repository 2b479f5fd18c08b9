#include "pkg/media/segment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "pkg/archive/naming.h"
#include "pkg/config/config.h"
#include "pkg/httpClient/error.h"
#include "pkg/media/segment_list.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::media {

Result<std::string> SegmentJob::AbsoluteURL() const { return ResolveUri(Variant->BaseURL, URI); }

std::string SegmentJob::Key() const { return fmt::format("{}:{}", Seq, URI); }

http::SessionOptions RunSessionOptions(const config::HTTPConfig& http) {
  http::SessionOptions options{.headers = {}, .cookie_file = http.CookieFile};
  auto named = [&](std::string_view name) {
    return std::ranges::any_of(http.Headers, [&](const config::HeaderLine& line) {
      return line.Name.size() == name.size() &&
             std::equal(line.Name.begin(), line.Name.end(), name.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
             });
    });
  };
  if (!named("User-Agent")) options.headers.push_back({"User-Agent", http.UserAgent});
  if (!named("Referer")) options.headers.push_back({"Referer", http.Referer});
  for (const auto& line : http.Headers) options.headers.push_back({line.Name, line.Value});
  return options;
}

std::string RangeHeader(const hls::ByteRange& range) {
  const uint64_t last = range.offset + std::max<uint64_t>(range.length, 1) - 1;
  return fmt::format("bytes={}-{}", range.offset, last);
}

std::string TempFileName(std::string_view name, std::string_view unique) {
  std::string temp = fmt::format(".{}.part-{}", name, unique);
  if (temp.size() <= archive::kMaxFileName) return temp;
  // The same name always gives the same short stand-in.
  return fmt::format(".{:016x}.part-{}", archive::StableHash(name), unique);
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

// Streams the wanted bytes of a response into a temporary file; discards any
// other body. Without a range that is a 200 body. With one it is a 206 body,
// or the range's slice of a 200 body from a server that ignored the Range
// header; once the range is complete the sink stops the transfer.
class SegmentSink : public http::ResponseSink {
 public:
  SegmentSink(std::string dir, std::string name, std::optional<hls::ByteRange> range,
              const std::optional<Decryption>& decrypt)
      : dir_(std::move(dir)), name_(std::move(name)), range_(range) {
    if (decrypt) cipher_ = std::make_unique<CbcDecryptor>(decrypt->key, decrypt->iv);
  }
  SegmentSink(const SegmentSink&) = delete;
  SegmentSink& operator=(const SegmentSink&) = delete;
  ~SegmentSink() override { Discard(); }

  Status Begin(int status) override {
    status_ = status;
    wanted_ = status == 200 || (status == 206 && range_);
    if (!wanted_) return Ok();
    if (range_) {
      skip_ = status == 200 ? range_->offset : 0;
      left_ = range_->length;
    }
    auto st = OpenFile();
    if (!st) error_ = st.error();
    return st;
  }

  Status Write(std::string_view data) override {
    if (!wanted_) return Ok();
    if (range_) {
      const uint64_t skipped = std::min<uint64_t>(skip_, data.size());
      skip_ -= skipped;
      data.remove_prefix(skipped);
      data = data.substr(0, std::min<uint64_t>(left_, data.size()));
      left_ -= data.size();
    }
    const size_t received = data.size();
    if (cipher_) {
      clear_.clear();
      if (auto st = cipher_->Update(data, clear_); !st) {
        error_ = Error::WithCause(fmt::format("{}: {}", name_, st.error().Message()), st.error());
        return Fail(*error_);
      }
      data = clear_;
    }
    // Pieces arrive 16 KiB at a time; gathering them saves most write calls.
    if (buffer_.size() + data.size() > kWriteBlock) {
      if (auto st = Flush(); !st) return st;
    }
    if (data.size() >= kWriteBlock) {
      if (auto st = WriteOut(data); !st) return st;
    } else {
      buffer_.append(data);
    }
    bytes_ += static_cast<int64_t>(received);
    clear_bytes_ += data.size();
    if (range_ && left_ == 0 && skip_ == 0) {
      range_done_ = true;
      return Fail("range complete");  // ends the transfer; not a failure
    }
    return Ok();
  }

  // The sink's own failure, which the client reports wrapped.
  const std::optional<Error>& error() const { return error_; }
  int status() const { return status_; }
  bool wanted() const { return wanted_; }
  // The whole range arrived and the sink ended the transfer itself.
  bool range_done() const { return range_done_; }
  int64_t bytes() const { return bytes_; }

 private:
  static constexpr size_t kWriteBlock = 64 * 1024;

  Status WriteOut(std::string_view data) {
    // The path is joined only for the message of a failed write.
    if (auto st = utils::WriteAll(fd_, data, ""); !st) {
      error_ = Error::FromErrno(st.error().Errno(), "write", utils::SafeJoin(dir_, {name_}));
      return Fail(*error_);
    }
    return Ok();
  }

  Status Flush() {
    if (buffer_.empty()) return Ok();
    auto st = WriteOut(buffer_);
    buffer_.clear();
    return st;
  }

  Status OpenFile() {
    if (auto st = utils::EnsureDir(dir_); !st) {
      // EnsureDir words its own error; keep the operating system's reason.
      const Error* cause = st.error().Cause();
      return Fail(
          Error::Wrap(cause ? *cause : st.error(), "failed to create output directory: {}"));
    }
    buffer_.reserve(kWriteBlock);
    temp_path_ = fmt::format("{}/{}", dir_, TempFileName(name_, UniqueSuffix()));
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
    if (cipher_) {
      const size_t held = buffer_.size();
      auto st = cipher_->Finish(buffer_);
      if (st && clear_bytes_ + buffer_.size() - held == 0) st = Fail("decrypted to nothing");
      if (!st) {
        Discard();
        return Fail(
            Error::WithCause(fmt::format("{}: {}", name_, st.error().Message()), st.error()));
      }
    }
    if (auto st = Flush(); !st) {
      Discard();
      return st;
    }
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
  std::optional<hls::ByteRange> range_;
  std::string temp_path_;
  std::string buffer_;                    // body bytes not written yet
  std::unique_ptr<CbcDecryptor> cipher_;  // null for a body in the clear
  std::string clear_;                     // the clear bytes of the latest piece
  int fd_ = -1;
  std::optional<Error> error_;
  int status_ = 0;
  bool wanted_ = false;
  uint64_t skip_ = 0;  // bytes of a 200 body before the range
  uint64_t left_ = 0;  // bytes of the range still to come
  bool range_done_ = false;
  int64_t bytes_ = 0;         // body bytes taken, as received
  uint64_t clear_bytes_ = 0;  // bytes stored before the last block
};

// One segment download, attempt by attempt, driven by the client's
// completions. It keeps itself alive until `done` has been called.
class SegmentDownload : public std::enable_shared_from_this<SegmentDownload> {
 public:
  SegmentDownload(const Context& ctx, http::Client& client, SegmentFetch fetch,
                  logging::Logger logger, std::function<void(Status)> done)
      : ctx_(ctx),
        client_(client),
        fetch_(std::move(fetch)),
        logger_(std::move(logger)),
        done_(std::move(done)) {
    if (fetch_.range) headers_.push_back({"Range", RangeHeader(*fetch_.range)});
  }

  void Attempt(Clock::time_point not_before = {}) {
    sink_ = std::make_unique<SegmentSink>(fetch_.dir, fetch_.name, fetch_.range, fetch_.decrypt);
    client_.Start(
        ctx_, fetch_.url, headers_, *sink_, {},
        [self = shared_from_this()](Result<http::Response> r) { self->OnResult(std::move(r)); },
        not_before);
  }

 private:
  void OnResult(Result<http::Response> response) {
    SegmentSink& sink = *sink_;
    if (!response && !sink.range_done()) {
      // Failures of the file itself come back as they are.
      if (sink.error()) return Finish(Fail(*sink.error()));
      // Once the body has begun, a failure is a failed copy; the run's end
      // is no failure of the server. Neither is retried.
      if (sink.wanted() || attempt_ == 1 || ctx_.Done()) return Finish(Fail(response.error()));
      return Retry();
    }
    if (!sink.wanted()) {
      if (response->status == 403 && attempt_ == 0) return Retry();
      return Finish(Fail(httpClient::NewHttpError(response->status)));
    }
    if (sink.bytes() == 0) {
      sink.Discard();
      return Finish(Fail(fmt::format("zero-byte download for {}", fetch_.url)));
    }
    Finish(sink.Commit());
  }

  void Retry() {
    attempt_ = 1;
    logger_.Debug("retrying segment download", {{"attempt", 1}, {"url", fetch_.url}});
    // The pause is the client's to keep: the run's end cuts it short.
    Attempt(Clock::now() + std::chrono::milliseconds(300));
  }

  void Finish(Status st) {
    sink_.reset();  // a body not committed leaves no file
    auto done = std::move(done_);
    done(std::move(st));
  }

  const Context ctx_;
  http::Client& client_;
  const SegmentFetch fetch_;
  const logging::Logger logger_;
  std::function<void(Status)> done_;
  std::vector<http::Header> headers_;
  std::unique_ptr<SegmentSink> sink_;
  int attempt_ = 0;
};

}  // namespace

void StartSegmentDownload(const Context& ctx, http::Client& client, SegmentFetch fetch,
                          const logging::Logger& logger, std::function<void(Status)> done) {
  std::make_shared<SegmentDownload>(ctx, client, std::move(fetch), logger, std::move(done))
      ->Attempt();
}

Status DownloadSegment(const Context& ctx, http::Client& client, const SegmentFetch& fetch,
                       const logging::Logger& logger) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> result;
  StartSegmentDownload(ctx, client, fetch, logger, [&](Status st) {
    std::lock_guard lock(mu);
    result = std::move(st);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

}  // namespace segmill::media
