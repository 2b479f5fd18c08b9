/*
 * Stores, reads and checks files below one share folder, working from an open descriptor of that
 * folder so that a write cannot drift to another place when the path changes. Except for SameFile,
 * the file operations open the root anew through openRoot, which insists on the device first seen,
 * and then walk down with openFolder. PutFile and WriteFile both end in writeWhole, which fills a
 * hidden temporary and renames it into place. Errors that speak against the share carry the
 * ShareFault mark, and note turns that mark into the shared connected_ flag. OpenNASService sets
 * the order at start: connect first, then check the root.
 */
#include "pkg/nas/nas.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "pkg/logging/logging.h"
#include "pkg/system/process.h"
#include "pkg/utils/files.h"
#include "pkg/utils/paths.h"

namespace segmill::nas {

namespace {

// Puts the prefix in front of the message and keeps the cause attached, so the text grows while
// the original error stays in the chain.
Error WrapWith(std::string_view prefix, const Error& cause) {
  return Error::WithCause(fmt::format("{}: {}", prefix, cause.Message()), cause);
}

// Marks an error as the share's doing. Faults of the source file, a cancelled context and bad
// destination names stay unmarked, because note must not report the share as lost for them.
Error Share(const Error& err) { return Error::Mark(ShareFault{}, err); }

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  // Takes ownership of the descriptor. A negative value, such as a failed open passed straight in,
  // owns nothing, so the caller tests get() afterwards.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same number twice, and the second close could hit an unrelated file
  // opened in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's error (a network file system may
  // report a failed write only then).
  int Close() {
    // Call it only while a descriptor is held. The member is reset even when the close fails, so
    // the destructor does not close the number again.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// The longest single file name, in bytes, that common file systems accept.
constexpr size_t kMaxName = 255;

// ".<name>.<pid>.part": hidden, so neither the watcher nor the joiner ever
// takes it for a segment, and of this process, so that two processes that
// copy one file (a recording and a -transfer of its event) never write into
// each other's temporary. A long name is cut to keep within a name's limit.
std::string TemporaryName(std::string_view name) {
  const std::string suffix = fmt::format(".{}.part", ::getpid());
  // With pid 1234 the suffix ".1234.part" takes 10 bytes, which leaves 255 - 1 - 10 = 244 for the
  // name; the leading dot, 244 and 10 add up to 255 again. The suffix is never cut, since
  // IsShareTemporary recognises a leftover by it.
  const size_t room = kMaxName - 1 - suffix.size();
  return fmt::format(".{}{}", name.substr(0, room), suffix);
}

// Copies all of src_fd into dest_fd, checking the context between chunks.
Status CopyChunks(const Context& ctx, size_t chunk, int src_fd, int dest_fd,
                  const std::string& src_path, const std::string& dest_path) {
  // A chunk of zero would make read return 0 at once, which the loop takes for the end of the
  // file, and the copy would come out empty.
  chunk = std::max<size_t>(chunk, 1);
  std::unique_ptr<char[]> buf(new char[chunk]);
  for (;;) {
    // The context is looked at before each read, so a cancelled copy stops after at most one more
    // chunk. The error goes back unmarked and leaves connected_ as it was.
    if (auto err = ctx.Err()) return Fail(*err);
    ssize_t got = ::read(src_fd, buf.get(), chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "read", src_path));
    }
    if (got == 0) return Ok();
    if (auto st = utils::WriteAll(dest_fd, std::string_view(buf.get(), static_cast<size_t>(got)),
                                  dest_path);
        !st) {
      // Only the writing side is marked: a read error above belongs to the source, a write error
      // to the share.
      return Fail(Share(st.error()));
    }
  }
}

// The folder part and the name of a destination relative to the root.
struct Split {
  // Empty when the file lies directly in the root; openFolder then gives the root itself.
  std::string folder;
  std::string name;
};

// Splits a destination after cleaning it, and refuses one that climbs out of the share or names no
// file. "event/720p/a.ts" gives the folder "event/720p" and the name "a.ts". These errors are
// unmarked, since a bad name says nothing about the share's state.
Result<Split> SplitDestination(const std::string& destination_path) {
  const std::string clean = utils::CleanPath(destination_path);
  if (!utils::StaysInside(clean)) {
    return Fail(fmt::format("destination {} leaves the share folder", destination_path));
  }
  const std::string name = utils::BaseName(clean);
  if (name.empty() || name == "." || name == "..") {
    return Fail(fmt::format("destination {} names no file", destination_path));
  }
  std::string folder = utils::DirName(clean);
  if (folder == ".") folder.clear();
  return Split{std::move(folder), name};
}

// What `net` printed, as a line of its own after an error; nothing when it
// printed nothing (it never ran, for one).
std::string OutputLine(std::string_view output) {
  return output.empty() ? std::string() : fmt::format("\nOutput: {}", output);
}

}  // namespace

// Both the leading dot and the ending are required: ".a.ts.1234.part" matches, "a.ts.part" does
// not. RemoveLeftovers deletes by this test, so it has to keep matching what TemporaryName builds.
bool IsShareTemporary(std::string_view name) {
  return name.size() > 1 && name.front() == '.' &&
         (name.ends_with(".part") || name.ends_with(".tmp"));
}

// Cuts a UNC path down to its host and share: \\host\media\events gives \\host\media. A path that
// does not start with two backslashes, or has no backslash after the host, gives an empty string,
// which EstablishConnection and Disconnect take to mean there is nothing to do with `net`.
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

// Only stores the settings; the share is first touched by the calls that OpenNASService makes.
NASService::NASService(NASConfig config, NASOptions options)
    : config_(std::move(config)), options_(options) {}

// The path as text, for messages and for SameFile. The other operations reach their files through
// descriptors, not through this path.
std::string NASService::FullPath(const std::string& destination_path) const {
  return utils::SafeJoin(config_.Path, {destination_path});
}

std::string NASService::mask(std::string text) const {
  const std::string& secret = config_.Password;
  // An empty secret would be found at every position, and the loop below would insert stars
  // without end.
  if (secret.empty()) return text;
  // The search goes on behind the three stars just written. With the secret "*", "a*b" becomes
  // "a***b" and the search resumes at the "b"; starting at the same position again would replace
  // its own stars forever.
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
  return text;
}

// Runs `net` with the given arguments and hands back its output with the password masked, on
// success as well as on failure, because callers print it.
Status NASService::runNet(const std::vector<std::string>& args, std::string& output) const {
  std::vector<std::string> argv{"net"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.capture_output = true;
  // The run is not tied to a caller's context, so this limit is what ends a `net` that hangs.
  opts.time_limit = options_.net_time_limit;
  ProcessResult res = RunProcess(Context::Background(), argv, opts);
  output = mask(std::move(res.output));
  if (res.status) return Ok();
  const Error& err = res.status.error();
  std::string masked = mask(err.Message());
  // Nothing was masked, so the error can be returned with its whole chain.
  if (masked == err.Message()) return Fail(err);
  // The chain would carry the secret; keep only the masked text and the kind.
  return Fail(Error(std::move(masked), err.Kind()));
}

// Connects a UNC share through `net use`. Any other path, such as a mounted folder, succeeds here
// without running anything; whether it can be used is left to CheckRoot.
Status NASService::EstablishConnection() {
  std::string root = ExtractNetworkPath(config_.Path);
  if (root.empty()) return Ok();
  logging::Console(
      fmt::format("Establishing network connection to {} with user {}", root, config_.Username));
  std::vector<std::string> args;
  // Credentials are passed only when both are set; with either one empty, `net` gets just the
  // share.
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

// Passes a result through and records what it says about the share: success sets the flag, a
// ShareFault clears it, and any other error leaves it alone. A missing source file, for one, does
// not make the share look disconnected.
Status NASService::note(Status st) const {
  if (st) {
    connected_.store(true);
  } else if (As<ShareFault>(st.error()) != nullptr) {
    connected_.store(false);
  }
  return st;
}

// Opens the share folder and confirms that it is still the file system seen first. The caller owns
// the returned descriptor. Each refusal clears connected_ here, so callers that do not go through
// note still update the flag.
Result<int> NASService::openRoot() const {
  const std::string& root = config_.Path;
  auto refuse = [&](const Error& cause) {
    connected_.store(false);
    return Fail(Share(Error::WithCause(
        fmt::format("share folder {} is not reachable: {}", root, cause.Message()), cause)));
  };
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return refuse(Error::FromErrno(errno, "open", root));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error cause = Error::FromErrno(errno, "stat", root);
    ::close(fd);
    return refuse(cause);
  }
  uint64_t known = kUnknownDevice;
  const auto dev = static_cast<uint64_t>(st.st_dev);
  // The first successful open stores its device and later ones must match it. If 0x2f was stored
  // and the path now shows 0x801, the exchange fails, loads 0x2f into known, and the root is
  // refused. This catches a dropped mount, where the bare mount point on the local disk would
  // otherwise take the writes. The exchange is atomic, so of several first callers one sets the
  // value and the others compare with it.
  if (!root_dev_.compare_exchange_strong(known, dev) && known != dev) {
    ::close(fd);
    return refuse(Error(fmt::format(
        "it is no longer the file system it was at start (device {:#x}, now {:#x})", known, dev)));
  }
  return fd;
}

Status NASService::CheckRoot() const {
  auto fd = openRoot();
  if (!fd) return Fail(fd.error());
  ::close(*fd);
  return Ok();
}

// Walks from the root to a folder one component at a time and returns a descriptor the caller
// owns; root_fd stays the caller's. With create set, missing folders are made on the way. The root
// itself is never created, as it must already be open.
Result<int> NASService::openFolder(int root_fd, const std::string& relative, bool create) const {
  // Working on a duplicate lets the loop close each folder it leaves without closing the caller's
  // root. An empty path simply returns this duplicate.
  int fd = ::dup(root_fd);
  if (fd < 0) return Fail(Share(Error::FromErrno(errno, "dup", config_.Path)));
  std::string walked;
  size_t pos = 0;
  // For "event/720p" the first pass takes "event" and moves pos to 6, the second takes "720p" and
  // moves pos to 11, past the size of 10, which ends the walk.
  while (pos <= relative.size()) {
    size_t slash = relative.find('/', pos);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    walked = walked.empty() ? part : walked + "/" + part;
    if (part == "..") {
      ::close(fd);
      return Fail(fmt::format("folder {} leaves the share folder", relative));
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // Made relative to the folder's descriptor: never the root itself, and
      // never on whatever took the root's path after the root was opened.
      if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
        Error cause = Error::FromErrno(errno, "mkdir", FullPath(walked));
        ::close(fd);
        return Fail(Share(WrapWith("Failed to create directory", cause)));
      }
      // Opened again whether this call made the folder or met EEXIST, so two writers creating the
      // same event folder at once both go on.
      next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (next < 0) {
      Error cause = Error::FromErrno(errno, "open", FullPath(walked));
      ::close(fd);
      return Fail(Share(cause));
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Proves that the share can be written to by creating and removing a small file, which CheckRoot
// does not do. A failing openRoot has already cleared the flag, so that path skips note.
Status NASService::TestConnection() {
  auto root = openRoot();
  if (!root) return Fail(root.error());
  Fd root_fd(*root);
  const std::string probe = FullPath(".connection_test");
  int fd =
      ::openat(root_fd.get(), ".connection_test", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return note(Fail(
        Share(WrapWith("Failed to create test file", Error::FromErrno(errno, "open", probe)))));
  }
  ::close(fd);
  ::unlinkat(root_fd.get(), ".connection_test", 0);
  connected_.store(true);
  logging::Console(fmt::format("Connected to NAS at {}", config_.Path));
  return Ok();
}

Result<int> NASService::openBelowRoot(const std::string& relative, bool create) const {
  auto root = openRoot();
  if (!root) return Fail(root.error());
  // The root may close on return, because openFolder's result is a descriptor of its own.
  Fd root_fd(*root);
  return openFolder(root_fd.get(), relative, create);
}

// Makes a destination appear whole or not at all. `fill` writes the temporary and returns the size
// it should have; `source`, when given, identifies the file being copied so that it is not
// replaced by its own copy. The steps depend on their order: sync, size check, close, then rename.
Status NASService::writeWhole(
    const std::string& destination_path,
    const std::function<Result<int64_t>(int fd, const std::string& shown)>& fill,
    const struct stat* source) const {
  auto split = SplitDestination(destination_path);
  if (!split) return Fail(split.error());
  auto root = openRoot();
  if (!root) return Fail(root.error());
  Fd root_fd(*root);
  auto folder = openFolder(root_fd.get(), split->folder, true);
  if (!folder) return Fail(folder.error());
  Fd dir(*folder);

  const std::string dest = FullPath(destination_path);
  const std::string temp_name = TemporaryName(split->name);
  const std::string temp = utils::SafeJoin(utils::DirName(dest), {temp_name});
  // Truncating takes over a leftover of the same name, and O_NOFOLLOW refuses a link planted there
  // instead of writing through it.
  Fd out(::openat(dir.get(), temp_name.c_str(),
                  O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0666));
  if (out.get() < 0) {
    return Fail(Share(
        WrapWith("Failed to create destination file", Error::FromErrno(errno, "open", temp))));
  }
  // From here on every failure removes the temporary: only a kill leaves one.
  auto discard = [&](const Error& err) {
    if (out.get() >= 0) out.Close();
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return Fail(err);
  };

  auto want = fill(out.get(), temp);
  if (!want) return discard(want.error());
  // Synced before the rename, so that a crash cannot leave the final name pointing at data that
  // never reached storage.
  if (::fsync(out.get()) != 0) return discard(Share(Error::FromErrno(errno, "sync", temp)));
  struct stat written {};
  if (::fstat(out.get(), &written) != 0) {
    return discard(Share(Error::FromErrno(errno, "stat", temp)));
  }
  // If the source grew from 1000 to 1200 bytes after the copy reached its end, fill returns 1200
  // while the temporary holds 1000, and the copy is discarded.
  if (written.st_size != *want) {
    const int64_t s = *want;
    const int64_t d = written.st_size;
    return discard(Error::Mark(
        ShareFault{},
        Error::WithPayload(SizeMismatch{s, d},
                           fmt::format("Failed to verify transfer: size mismatch: source={}, "
                                       "dest={}",
                                       s, d))));
  }
  // Closed before the rename, because a network file system may report a lost write only now, and
  // the destination must not be replaced by then.
  if (out.Close() != 0) return discard(Share(Error::FromErrno(errno, "close", temp)));

  struct stat there {};
  // Device and inode together identify a file, so this also finds the source through another path
  // or a link. Renaming over it would replace the source with its copy, and a caller that then
  // deletes its local file would lose both.
  if (source != nullptr && ::fstatat(dir.get(), split->name.c_str(), &there, 0) == 0 &&
      there.st_dev == source->st_dev && there.st_ino == source->st_ino) {
    return discard(
        WrapWith("Failed to create destination file",
                 Error(fmt::format("open {}: the destination is the source file itself", dest))));
  }
  // Both names are in one folder, so the rename stays within a file system and replaces an older
  // destination in one step: a reader opens either the old file or the complete new one.
  if (::renameat(dir.get(), temp_name.c_str(), dir.get(), split->name.c_str()) != 0) {
    return discard(Share(
        WrapWith("Failed to move the copy into place", Error::FromErrno(errno, "rename", dest))));
  }
  // The rename itself made durable; file systems that cannot sync a folder
  // say so with EINVAL, and keep the rename anyway.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    // No discard here: the temporary has already become the destination, which stays in place
    // although the call reports a failure.
    return Fail(Share(Error::FromErrno(errno, "sync", utils::DirName(dest))));
  }
  // A root renamed away or replaced during the write leaves the copy where the
  // root went; it is not at the root's path, so it does not count as done.
  struct stat now_root {};
  struct stat opened_root {};
  // Compares the folder held open since the start with whatever the path names now. The device
  // alone would not notice a root replaced by another folder on the same file system.
  if (::fstat(root_fd.get(), &opened_root) != 0 || ::stat(config_.Path.c_str(), &now_root) != 0 ||
      now_root.st_dev != opened_root.st_dev || now_root.st_ino != opened_root.st_ino) {
    return Fail(Share(Error(
        fmt::format("share folder {} was moved or replaced during the write", config_.Path))));
  }
  return Ok();
}

// Copies a local regular file to the share through writeWhole. Errors in opening or checking the
// source return before note, so they leave connected_ unchanged.
Status NASService::PutFile(const Context& ctx, const std::string& src_path,
                           const std::string& destination_path) const {
  // O_NONBLOCK keeps the open of a FIFO or device from blocking; such a source
  // is refused below anyway. O_NOFOLLOW: a link put in place of a segment is
  // not copied (and its target then deleted as the "local copy").
  Fd src(::open(src_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (src.get() < 0) {
    return Fail(WrapWith("Failed to open source file", Error::FromErrno(errno, "open", src_path)));
  }
  struct stat src_st {};
  if (::fstat(src.get(), &src_st) != 0 || !S_ISREG(src_st.st_mode)) {
    return Fail(WrapWith("Failed to open source file",
                         Error(fmt::format("open {}: not a regular file", src_path))));
  }
  ::fcntl(src.get(), F_SETFL, ::fcntl(src.get(), F_GETFL) & ~O_NONBLOCK);
  const size_t chunk = options_.copy_chunk;
  return note(writeWhole(
      destination_path,
      [&](int fd, const std::string& shown) -> Result<int64_t> {
        if (auto st = CopyChunks(ctx, chunk, src.get(), fd, src_path, shown); !st) {
          return Fail(st.error());
        }
        // The source as it is now: one that changed while it was read is not
        // the file the copy holds.
        struct stat end {};
        // Left unmarked, since failing to examine the source is not the share's fault.
        if (::fstat(src.get(), &end) != 0) return Fail(Error::FromErrno(errno, "stat", src_path));
        return static_cast<int64_t>(end.st_size);
      },
      &src_st));
}

// Stores a text as a whole file, replacing an older one by the same temporary and rename as
// PutFile. There is no source file to protect, hence the null.
Status NASService::WriteFile(const std::string& destination_path, std::string_view text) const {
  return note(writeWhole(
      destination_path,
      [&](int fd, const std::string& shown) -> Result<int64_t> {
        if (auto st = utils::WriteAll(fd, text, shown); !st) return Fail(Share(st.error()));
        return static_cast<int64_t>(text.size());
      },
      nullptr));
}

// Opens an existing regular file and never creates a folder or file. O_NOFOLLOW makes a link as
// the last component fail. The caller owns the descriptor.
Result<int> NASService::openFile(const std::string& destination_path, int flags) const {
  auto split = SplitDestination(destination_path);
  if (!split) return Fail(split.error());
  auto folder = openBelowRoot(split->folder, false);
  if (!folder) return Fail(folder.error());
  Fd dir(*folder);
  const int fd =
      ::openat(dir.get(), split->name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return Fail(Share(Error::FromErrno(errno, "open", FullPath(destination_path))));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Share(Error(fmt::format("{} is not a regular file", FullPath(destination_path)))));
  }
  return fd;
}

// Adds text to the end of an existing file in place, without a temporary. The file must exist and
// hold exactly expected_size bytes.
Status NASService::AppendFile(const std::string& destination_path, std::string_view text,
                              int64_t expected_size) const {
  auto opened = openFile(destination_path, O_WRONLY | O_APPEND);
  if (!opened) return note(Fail(opened.error()));
  Fd out(*opened);
  const std::string shown = FullPath(destination_path);
  struct stat st {};
  if (::fstat(out.get(), &st) != 0)
    return note(Fail(Share(Error::FromErrno(errno, "stat", shown))));
  // The check comes before the write, so a file that something else shortened, extended or
  // replaced is not continued. After a write that failed partway the size may differ too, and a
  // repeat with the same expected_size is then refused.
  if (st.st_size != expected_size) {
    return note(Fail(Share(Error(fmt::format("{} holds {} bytes, not the {} written to it", shown,
                                             static_cast<int64_t>(st.st_size), expected_size)))));
  }
  if (auto w = utils::WriteAll(out.get(), text, shown); !w) return note(Fail(Share(w.error())));
  if (::fsync(out.get()) != 0) return note(Fail(Share(Error::FromErrno(errno, "sync", shown))));
  if (out.Close() != 0) return note(Fail(Share(Error::FromErrno(errno, "close", shown))));
  return note(Ok());
}

// Returns the whole file or an error, never the part read so far. It does not go through note, so
// a success does not set connected_.
Result<std::string> NASService::ReadFile(const std::string& destination_path) const {
  auto opened = openFile(destination_path, O_RDONLY);
  if (!opened) return Fail(opened.error());
  Fd in(*opened);
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Share(Error::FromErrno(errno, "read", FullPath(destination_path))));
    if (n == 0) return text;
    text.append(buf, static_cast<size_t>(n));
  }
}

// Tells whether a regular file of the expected size is there. An unreachable root is an error, not
// false, so that a lost share is not mistaken for one that lacks the file.
Result<bool> NASService::FileExists(const std::string& destination_path,
                                    int64_t expected_size) const {
  const std::string full = FullPath(destination_path);
  auto split = SplitDestination(destination_path);
  if (!split) return Fail(split.error());
  auto root = openRoot();
  if (!root) return Fail(root.error());
  Fd root_fd(*root);
  auto folder = openFolder(root_fd.get(), split->folder, false);
  if (!folder) {
    // The root did open, so a missing folder below it just means that the file was not copied yet.
    if (Is(folder.error(), kNotExist)) return false;
    return Fail(WrapWith("failed to stat NAS file", folder.error()));
  }
  Fd dir(*folder);
  struct stat st {};
  if (::fstatat(dir.get(), split->name.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Share(WrapWith("failed to stat NAS file", Error::FromErrno(errno, "stat", full))));
  }
  // A folder or any other non-regular entry at the destination is not a copy.
  if (!S_ISREG(st.st_mode)) return false;
  // Zero or a negative size means any size will do.
  if (expected_size <= 0 || expected_size == st.st_size) return true;
  logging::Console(fmt::format("NAS file size mismatch for {}: expected={}, actual={}", full,
                               expected_size, static_cast<int64_t>(st.st_size)));
  return false;
}

// Deletes old temporaries from a folder and its direct subfolders and returns how many went. It is
// best effort: a folder that cannot be opened counts as zero, and entries that cannot be examined
// or removed are passed over.
int NASService::RemoveLeftovers(const std::string& folder, Duration min_age) const {
  auto root = openRoot();
  if (!root) return 0;
  Fd root_fd(*root);
  auto opened = openFolder(root_fd.get(), folder, false);
  if (!opened) return 0;
  // The age keeps temporaries still being written alive, as each write renews their modification
  // time. With a min_age of one hour, a file changed 20 minutes ago is later than the cutoff and
  // stays.
  const auto cutoff = std::chrono::system_clock::now() - min_age;
  int removed = 0;
  // The folder and its subfolders (an event's variant folders), no deeper.
  std::function<void(int, int)> sweep = [&](int dir_fd, int depth) {
    // On success the stream owns dir_fd and closedir releases it; on failure it is still ours to
    // close. Either way sweep consumes the descriptor it is given.
    DIR* d = ::fdopendir(dir_fd);
    if (d == nullptr) {
      ::close(dir_fd);
      return;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // An event's folders hold thousands of segments: only names that may
      // be temporaries or folders are looked at.
      const bool maybe_dir = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
      if (!maybe_dir && !IsShareTemporary(name)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // At depth 0 visible subfolders are entered; at depth 1 folders are skipped, which bounds
        // the recursion.
        if (depth > 0 || name.front() == '.') continue;
        int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (sub >= 0) sweep(sub, depth + 1);
        continue;
      }
      if (!S_ISREG(st.st_mode) || !IsShareTemporary(name)) continue;
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (modified > cutoff) continue;
      if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    ::closedir(d);
  };
  sweep(*opened, 0);
  return removed;
}

// True when both paths lead to one file, by device and inode with links followed. If either cannot
// be examined the answer is false, so false does not prove that two separate files exist.
bool NASService::SameFile(const std::string& local_path,
                          const std::string& destination_path) const {
  struct stat a {};
  struct stat b {};
  std::string full = FullPath(destination_path);
  return ::stat(local_path.c_str(), &a) == 0 && ::stat(full.c_str(), &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Ends a UNC connection, or only clears the flag for other paths. A failing `net` is printed as a
// warning, and the flag is cleared all the same.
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
  // This first successful open also records the device that later operations are held to, so it
  // has to come after the connection is made. Nothing is written to the share here; TestConnection
  // does that.
  if (auto st = service->CheckRoot(); !st) {
    return Fail(Error::WithCause(
        fmt::format("Share folder {} is not usable: {}", path, st.error().Message()), st.error()));
  }
  return service;
}

// Opens with the default options and adds the ShareUnavailable mark to any failure, so a caller
// can tell a share that could not be opened from other errors.
Result<std::shared_ptr<NASService>> NewNASService(NASConfig config) {
  auto service = OpenNASService(std::move(config));
  if (!service) return Fail(Error::Mark(ShareUnavailable{}, service.error()));
  return service;
}

}  // namespace segmill::nas
