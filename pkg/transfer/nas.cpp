/*
 * Copies one queued file to the share under a deadline, wrapping a failure with both paths, and
 * recognises a source that is the same file as its share copy, so that it is not scheduled for
 * deletion.
 */
#include "pkg/transfer/nas.h"

#include <fmt/format.h>

#include "pkg/utils/paths.h"

namespace segmill::transfer {

Status TransferFile(const nas::NASService& nas, const Context& ctx, const TransferItem& item,
                    const logging::Logger& logger) {
  const std::string dest = nas.FullPath(item.DestinationPath);
  auto copy = WithTimeout(ctx, nas.Config().Timeout);
  // Runs the cancel function on each way out, the failed copy included, so the derived context
  // does not linger until its timeout.
  struct Release {
    CancelFunc& cancel;
    ~Release() { cancel(); }
  } release{copy.cancel};

  if (auto st = nas.PutFile(copy.ctx, item.SourcePath, item.DestinationPath); !st) {
    return Fail(Error::WithCause(fmt::format("Failed to copy file {} to {}: {}", item.SourcePath,
                                             dest, st.error().Message()),
                                 st.error()));
  }
  logging::Console(fmt::format("File transfer completed: {} -> {}", item.SourcePath, dest));
  logger.Debug("nas copy completed", {{"file", item.SourcePath}, {"dest", dest}});
  return Ok();
}

bool IsItsOwnShareCopy(const nas::NASService& nas, const std::string& source,
                       const std::string& destination) {
  if (!nas.SameFile(source, destination)) return false;
  logging::Console(fmt::format(
      "Not scheduling cleanup for {}: it is the same file as its copy on the share", source));
  return true;
}

}  // namespace segmill::transfer
