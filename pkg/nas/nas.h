// The handle on the network share that receives the recorded segment files.
//
// A share given as a Windows UNC path (\\host\share\folder) is mapped and
// dropped with the operating system's `net` command; any other path is a
// folder the local file system reaches (a mount), and no command runs for it.
// The service makes sure the root folder exists, proves that it is writable,
// copies one file under a Context's deadline, compares sizes after a copy and
// tells whether a finished copy is already there. It writes console lines only.
//
// The password is passed to `net` and to nothing else: it never appears in a
// console line or an error text, and `net`'s captured output has it masked.
//
// Thread safety: the settings never change after creation, so FileExists,
// EnsureDirectoryExists, CopyFile, VerifyTransfer and SameFile are safe for
// concurrent use without a lock; the connected flag is atomic.
#pragma once

#include <atomic>
#include <cstdint>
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
  bool VerifySize = false;
};

struct NASOptions {
  // How long one `net` run may take before it is killed.
  Duration net_time_limit = std::chrono::seconds(60);
  // Bytes a copy reads and writes between two looks at its context.
  size_t copy_chunk = size_t{1} << 20;
};

// Payload of VerifyTransfer's error when both files could be read and their
// sizes differ; any other verification error says nothing about the copy.
struct SizeMismatch {
  int64_t source = 0;
  int64_t dest = 0;
};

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
  // Creates and removes the probe file ".connection_test"; sets the connected flag.
  Status TestConnection();
  // Creates `path` with its missing parents (0755).
  Status EnsureDirectoryExists(const std::string& path) const;
  // Copies src to dest (created or truncated, 0666) and flushes it to stable
  // storage, on the calling thread. The context is checked between chunks:
  // when it ends, the copy stops, closes both files and returns the context's
  // error; the partial destination stays. A source that is not a regular file
  // (a symbolic link included), or a destination that is the source itself,
  // is refused.
  Status CopyFile(const Context& ctx, const std::string& src_path,
                  const std::string& dest_path) const;
  // Compares the two sizes; a difference is an error with a SizeMismatch payload.
  Status VerifyTransfer(const std::string& src_path, const std::string& dest_path) const;
  // Whether a regular file of `expected_size` bytes (any size when it is 0 or
  // less) stands at Path/destination_path.
  Result<bool> FileExists(const std::string& destination_path, int64_t expected_size) const;
  // Whether `local_path` and Path/destination_path are one and the same file
  // (same device and inode), as when the share path points at the recordings.
  bool SameFile(const std::string& local_path, const std::string& destination_path) const;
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

  const NASConfig config_;
  const NASOptions options_;
  std::atomic<bool> connected_{false};
};

// Builds the handle, maps the share and makes sure its root folder exists.
// Errors: "Failed to establish network connection to <root>: <cause>" and
// "Failed to create directory <root>: <cause>".
Result<std::shared_ptr<NASService>> OpenNASService(NASConfig config, NASOptions options = {});

// Marks an error of OpenNASService that reaches a run through the service
// that opened the share: a share that cannot be mapped or created ends the
// run with the error's message as its fatal line.
struct ShareUnavailable {};

// OpenNASService for the services of the runs: the error is marked
// ShareUnavailable, message unchanged.
Result<std::shared_ptr<NASService>> NewNASService(NASConfig config);

}  // namespace segmill::nas
