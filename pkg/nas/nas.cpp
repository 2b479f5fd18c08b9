#include "pkg/nas/nas.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "pkg/logging/logging.h"
#include "pkg/system/process.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::nas {

namespace {

Error WrapWith(std::string_view prefix, const Error& cause) {
  return Error::WithCause(fmt::format("{}: {}", prefix, cause.Message()), cause);
}

// Reads all of src into dest, checking the context between chunks, then
// flushes dest. Owns both descriptors and closes dest first, then src.
Status CopyAndClose(const Context& ctx, size_t chunk, int src_fd, int dest_fd,
                    const std::string& src_path, const std::string& dest_path) {
  Status result = Ok();
  chunk = std::max<size_t>(chunk, 1);
  std::unique_ptr<char[]> buf(new char[chunk]);
  for (;;) {
    if (auto err = ctx.Err()) {
      result = Fail(*err);
      break;
    }
    ssize_t got = ::read(src_fd, buf.get(), chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      result = Fail(Error::FromErrno(errno, "read", src_path));
      break;
    }
    if (got == 0) break;
    result =
        utils::WriteAll(dest_fd, std::string_view(buf.get(), static_cast<size_t>(got)), dest_path);
    if (!result) break;
  }
  if (result && ::fsync(dest_fd) != 0) result = Fail(Error::FromErrno(errno, "sync", dest_path));
  // A network file system may report a failed write only when the file closes.
  if (::close(dest_fd) != 0 && result) result = Fail(Error::FromErrno(errno, "close", dest_path));
  ::close(src_fd);
  return result;
}

// What `net` printed, as a line of its own after an error; nothing when it
// printed nothing (it never ran, for one).
std::string OutputLine(std::string_view output) {
  return output.empty() ? std::string() : fmt::format("\nOutput: {}", output);
}

}  // namespace

std::string ExtractNetworkPath(std::string_view full_path) {
  if (full_path.size() < 2 || full_path.substr(0, 2) != "\\\\") return "";
  std::string_view rest = full_path.substr(2);
  size_t first = rest.find('\\');
  if (first == std::string_view::npos) return "";
  std::string_view host = rest.substr(0, first);
  std::string_view after = rest.substr(first + 1);
  std::string_view share = after.substr(0, after.find('\\'));
  return fmt::format("\\\\{}\\{}", host, share);
}

NASService::NASService(NASConfig config, NASOptions options)
    : config_(std::move(config)), options_(options) {}

std::string NASService::FullPath(const std::string& destination_path) const {
  return utils::SafeJoin(config_.Path, {destination_path});
}

std::string NASService::mask(std::string text) const {
  const std::string& secret = config_.Password;
  if (secret.empty()) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

Status NASService::runNet(const std::vector<std::string>& args, std::string& output) const {
  std::vector<std::string> argv{"net"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.capture_output = true;
  opts.time_limit = options_.net_time_limit;
  ProcessResult res = RunProcess(Context::Background(), argv, opts);
  output = mask(std::move(res.output));
  if (res.status) return Ok();
  const Error& err = res.status.error();
  std::string masked = mask(err.Message());
  if (masked == err.Message()) return Fail(err);
  // The chain would carry the secret; keep only the masked text and the kind.
  return Fail(Error(std::move(masked), err.Kind()));
}

Status NASService::EstablishConnection() {
  std::string root = ExtractNetworkPath(config_.Path);
  if (root.empty()) return Ok();
  logging::Console(
      fmt::format("Establishing network connection to {} with user {}", root, config_.Username));
  std::vector<std::string> args;
  if (!config_.Username.empty() && !config_.Password.empty()) {
    args = {"use", root, "/user:" + config_.Username, config_.Password, "/persistent:no"};
  } else {
    args = {"use", root, "/persistent:no"};
  }
  std::string output;
  if (auto st = runNet(args, output); !st) {
    return Fail(Error::WithCause(fmt::format("failed to establish network connection: {}{}",
                                             st.error().Message(), OutputLine(output)),
                                 st.error()));
  }
  logging::Console("Network connection established successfully");
  return Ok();
}

Status NASService::TestConnection() {
  std::string probe = FullPath(".connection_test");
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Fail(WrapWith("Failed to create test file", Error::FromErrno(errno, "open", probe)));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  connected_.store(true);
  logging::Console(fmt::format("Connected to NAS at {}", config_.Path));
  return Ok();
}

Status NASService::EnsureDirectoryExists(const std::string& path) const {
  if (auto st = utils::MkdirAll(path); !st)
    return Fail(WrapWith("Failed to create directory", st.error()));
  return Ok();
}

Status NASService::CopyFile(const Context& ctx, const std::string& src_path,
                            const std::string& dest_path) const {
  // O_NONBLOCK keeps the open of a FIFO or device from blocking; such a source
  // is refused below anyway. O_NOFOLLOW: a link put in place of a segment is
  // not copied (and its target then deleted as the "local copy").
  int src_fd = ::open(src_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (src_fd < 0) {
    return Fail(WrapWith("Failed to open source file", Error::FromErrno(errno, "open", src_path)));
  }
  struct stat src_st {};
  if (::fstat(src_fd, &src_st) != 0 || !S_ISREG(src_st.st_mode)) {
    ::close(src_fd);
    return Fail(WrapWith("Failed to open source file",
                         Error(fmt::format("open {}: not a regular file", src_path))));
  }
  ::fcntl(src_fd, F_SETFL, ::fcntl(src_fd, F_GETFL) & ~O_NONBLOCK);

  // Opened without O_TRUNC: the file is emptied only once it is known to be a
  // regular file other than the source (a share path pointing at the local
  // recordings would otherwise wipe the only copy).
  int dest_fd =
      ::open(dest_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (dest_fd < 0) {
    Error cause = Error::FromErrno(errno, "open", dest_path);
    ::close(src_fd);
    return Fail(WrapWith("Failed to create destination file", cause));
  }
  struct stat dest_st {};
  std::optional<Error> refuse;
  if (::fstat(dest_fd, &dest_st) != 0) {
    refuse = Error::FromErrno(errno, "stat", dest_path);
  } else if (!S_ISREG(dest_st.st_mode)) {
    refuse = Error(fmt::format("open {}: not a regular file", dest_path));
  } else if (dest_st.st_dev == src_st.st_dev && dest_st.st_ino == src_st.st_ino) {
    refuse = Error(fmt::format("open {}: the destination is the source file itself", dest_path));
  } else if (::ftruncate(dest_fd, 0) != 0) {
    refuse = Error::FromErrno(errno, "truncate", dest_path);
  }
  if (refuse) {
    ::close(dest_fd);
    ::close(src_fd);
    return Fail(WrapWith("Failed to create destination file", *refuse));
  }
  ::fcntl(dest_fd, F_SETFL, ::fcntl(dest_fd, F_GETFL) & ~O_NONBLOCK);

  return CopyAndClose(ctx, options_.copy_chunk, src_fd, dest_fd, src_path, dest_path);
}

Status NASService::VerifyTransfer(const std::string& src_path, const std::string& dest_path) const {
  struct stat src_st {};
  if (::stat(src_path.c_str(), &src_st) != 0) {
    return Fail(WrapWith("Failed to stat source file", Error::FromErrno(errno, "stat", src_path)));
  }
  struct stat dest_st {};
  if (::stat(dest_path.c_str(), &dest_st) != 0) {
    return Fail(
        WrapWith("Failed to stat destination file", Error::FromErrno(errno, "stat", dest_path)));
  }
  if (src_st.st_size != dest_st.st_size) {
    int64_t s = src_st.st_size;
    int64_t d = dest_st.st_size;
    return Fail(Error::WithPayload(SizeMismatch{s, d},
                                   fmt::format("size mismatch: source={}, dest={}", s, d)));
  }
  return Ok();
}

Result<bool> NASService::FileExists(const std::string& destination_path,
                                    int64_t expected_size) const {
  std::string full = FullPath(destination_path);
  struct stat st {};
  if (::stat(full.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(WrapWith("failed to stat NAS file", Error::FromErrno(errno, "stat", full)));
  }
  // A folder or any other non-regular entry at the destination is not a copy.
  if (!S_ISREG(st.st_mode)) return false;
  if (expected_size <= 0 || expected_size == st.st_size) return true;
  logging::Console(fmt::format("NAS file size mismatch for {}: expected={}, actual={}", full,
                               expected_size, static_cast<int64_t>(st.st_size)));
  return false;
}

bool NASService::SameFile(const std::string& local_path,
                          const std::string& destination_path) const {
  struct stat a {};
  struct stat b {};
  std::string full = FullPath(destination_path);
  return ::stat(local_path.c_str(), &a) == 0 && ::stat(full.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void NASService::Disconnect() {
  std::string root = ExtractNetworkPath(config_.Path);
  if (root.empty()) {
    connected_.store(false);
    return;
  }
  std::string output;
  if (auto st = runNet({"use", root, "/delete"}, output); !st) {
    logging::Console(fmt::format("Warning: failed to disconnect from {}: {}{}", root,
                                 st.error().Message(), OutputLine(output)));
  } else {
    logging::Console(fmt::format("Disconnected from network path: {}", root));
  }
  connected_.store(false);
}

Result<std::shared_ptr<NASService>> OpenNASService(NASConfig config, NASOptions options) {
  auto service = std::make_shared<NASService>(std::move(config), options);
  const std::string& path = service->Config().Path;
  if (auto st = service->EstablishConnection(); !st) {
    return Fail(Error::WithCause(
        fmt::format("Failed to establish network connection to {}: {}", path, st.error().Message()),
        st.error()));
  }
  if (auto st = service->EnsureDirectoryExists(path); !st) {
    return Fail(Error::WithCause(
        fmt::format("Failed to create directory {}: {}", path, st.error().Message()), st.error()));
  }
  return service;
}

Result<std::shared_ptr<NASService>> NewNASService(NASConfig config) {
  auto service = OpenNASService(std::move(config));
  if (!service) return Fail(Error::Mark(ShareUnavailable{}, service.error()));
  return service;
}

}  // namespace segmill::nas
