// The handle on the network share that receives the recorded segment files.
//
// A share given as a Windows UNC path (\\host\share\folder) is mapped and
// dropped with the operating system's `net` command; any other path is a
// folder the local file system reaches (a mount), and no command runs for it.
// The service proves that the share is writable, puts one file on it under a
// Context's deadline, writes small files whole, and tells whether a finished
// copy is already there. It writes console lines only.
//
// The share never loses a file, because nothing is written unless the root is
// the share it was: the root folder must exist and be on the file system
// (st_dev) it was on when first checked (the open). A mount that drops leaves
// its empty mount point behind, on the local disk; writing there would hide
// the files once the mount returns, and the recorder would delete its copies.
// So the root is never created, every folder below it is made relative to the
// root's descriptor, and every operation checks the root first. A file is
// written under a hidden temporary name (".<name>.<pid>.part"), synced, its
// size checked and only then renamed into place: a reader of the share never
// sees a partial file under a segment's name, also after a kill mid-copy.
// Such leftovers are removed by RemoveLeftovers once they are old enough.
//
// The connected flag follows what the share does: a failed probe or a write
// that failed on the share clears it, a successful one sets it.
//
// The password is passed to `net` and to nothing else: it never appears in a
// console line or an error text, and `net`'s captured output has it masked.
//
// Thread safety: the settings never change after creation, so every operation
// is safe for concurrent use without a lock; the root's device (learnt once)
// and the connected flag are atomic.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/runtime/context.h"
#include "pkg/runtime/error.h"

namespace segmill::nas {

struct NASConfig {
  std::string Path{};      // root folder on the share; destinations are relative to it
  std::string Username{};  // may be empty
  std::string Password{};  // may be empty
  Duration Timeout{};      // deadline of one file copy (applied by the transfer queue)
  int64_t RetryLimit = 0;
  bool VerifySize = false;  // carried with the settings: every copy's size is checked
};

struct NASOptions {
  // How long one `net` run may take before it is killed.
  Duration net_time_limit = std::chrono::seconds(60);
  // Bytes a copy reads and writes between two looks at its context.
  size_t copy_chunk = size_t{1} << 20;
};

// Payload of PutFile's error when the copy's size differed from the source's;
// the copy was removed.
struct SizeMismatch {
  int64_t source = 0;
  int64_t dest = 0;
};

// Marks an error that came from the share (its root missing or changed, a
// folder or file that could not be written there), as opposed to the source.
struct ShareFault {};

// Whether a name is one of the hidden temporaries the service writes.
bool IsShareTemporary(std::string_view name);

// The share root of a UNC path (\\host\share), or empty text for any other path.
std::string ExtractNetworkPath(std::string_view full_path);

class NASService {
 public:
  // Builds the handle without touching the share; see OpenNASService.
  explicit NASService(NASConfig config, NASOptions options = {});
  NASService(const NASService&) = delete;
  NASService& operator=(const NASService&) = delete;

  const NASConfig& Config() const { return config_; }

  // Maps the share root with `net use` when Path is a UNC path.
  Status EstablishConnection();
  // Whether the root is a folder on the file system it was on when first
  // checked; the first successful check records that file system. A failure
  // is marked ShareFault and clears the connected flag.
  Status CheckRoot() const;
  // Checks the root, then creates and removes the probe file
  // ".connection_test" in it; sets or clears the connected flag.
  Status TestConnection();
  // Puts a copy of src_path at Path/destination_path, on the calling thread:
  // creates the missing folders below the root (0755), writes the hidden
  // temporary, syncs it, checks its size against the source and renames it
  // into place. The context is checked between chunks; when it ends, the copy
  // stops and returns the context's error. Nothing is left under the
  // temporary name by any failure the process lives through. A source that is
  // not a regular file (a symbolic link included), or a destination that is
  // the source itself, is refused. Share-side failures are marked ShareFault.
  Status PutFile(const Context& ctx, const std::string& src_path,
                 const std::string& destination_path) const;
  // Replaces Path/destination_path with `text` the same way, whole.
  Status WriteFile(const std::string& destination_path, std::string_view text) const;
  // Appends `text` to the regular file Path/destination_path, which must
  // hold `expected_size` bytes (else nothing is written: the file is not the
  // one its writer knows), in one write, then syncs it. A reader may see the
  // text in part until the write is done: whoever appends writes whole lines,
  // and a reader that follows the file leaves a line without its '\n'.
  // Share-side failures are marked ShareFault.
  Status AppendFile(const std::string& destination_path, std::string_view text,
                    int64_t expected_size) const;
  // The content of the regular file Path/destination_path. Errors: kNotExist
  // when there is none; a root that fails CheckRoot.
  Result<std::string> ReadFile(const std::string& destination_path) const;
  // Whether a regular file of `expected_size` bytes (any size when it is 0 or
  // less) stands at Path/destination_path. An error when the root fails
  // CheckRoot: what a stray mount point holds is not on the share.
  Result<bool> FileExists(const std::string& destination_path, int64_t expected_size) const;
  // Whether `local_path` and Path/destination_path are one and the same file
  // (same device and inode), as when the share path points at the recordings.
  bool SameFile(const std::string& local_path, const std::string& destination_path) const;
  // Removes the hidden temporaries not written to for `min_age` in the folder
  // Path/folder and the folders directly in it (a killed run's); returns how
  // many went.
  int RemoveLeftovers(const std::string& folder, Duration min_age) const;
  // Drops the mapping made by EstablishConnection, if any, and clears the
  // connected flag (a local share too: nothing uses it any more). A mapping
  // that cannot be dropped is reported on the console.
  void Disconnect();
  bool IsConnected() const { return connected_.load(); }

  // Path joined with a destination relative to it, cleaned.
  std::string FullPath(const std::string& destination_path) const;

 private:
  // `net` with these arguments; output captured with the password masked.
  Status runNet(const std::vector<std::string>& args, std::string& output) const;
  std::string mask(std::string text) const;
  // The root's descriptor, checked as CheckRoot does.
  Result<int> openRoot() const;
  // The folder `relative` below the root (created when `create`), as a
  // descriptor; `root_fd` stays open.
  Result<int> openFolder(int root_fd, const std::string& relative, bool create) const;
  // The same, the root opened (and closed again) on the way.
  Result<int> openBelowRoot(const std::string& relative, bool create) const;
  // Writes Path/destination_path whole: `fill` writes the temporary's
  // content and returns the size it must have; the temporary is then synced,
  // checked, and renamed into place unless that would replace `source` (the
  // source file's status, when there is one) with its own copy.
  Status writeWhole(const std::string& destination_path,
                    const std::function<Result<int64_t>(int fd, const std::string& shown)>& fill,
                    const struct stat* source) const;
  // The file Path/destination_path opened with `flags` (O_NOFOLLOW added),
  // its folder not created.
  Result<int> openFile(const std::string& destination_path, int flags) const;
  // Records the outcome of a share operation in the connected flag.
  Status note(Status st) const;

  const NASConfig config_;
  const NASOptions options_;
  // The root's device once known; kUnknownDevice before the first check.
  static constexpr uint64_t kUnknownDevice = ~uint64_t{0};
  mutable std::atomic<uint64_t> root_dev_{kUnknownDevice};
  mutable std::atomic<bool> connected_{false};
};

// Builds the handle, maps the share and checks its root folder, which must
// exist (it is never created: see above). Errors: "Failed to establish
// network connection to <root>: <cause>" and "Share folder <root> is not
// usable: <cause>".
Result<std::shared_ptr<NASService>> OpenNASService(NASConfig config, NASOptions options = {});

// Marks an error of OpenNASService that reaches a run through the service
// that opened the share: a share that cannot be mapped or created ends the
// run with the error's message as its fatal line.
struct ShareUnavailable {};

// OpenNASService for the services of the runs: the error is marked
// ShareUnavailable, message unchanged.
Result<std::shared_ptr<NASService>> NewNASService(NASConfig config);

}  // namespace segmill::nas
