#include "pkg/transfer/service.h"

namespace segmill::transfer {

Result<std::unique_ptr<TransferService>> NewTrasferService(const std::string& /*nas_output_path*/,
                                                           const std::string& /*event*/) {
  // The service is assembled from the queue, the watcher and the clean-up
  // service; until the watcher exists the download run records without it.
  return Fail("transfer service is not available in this build yet");
}

}  // namespace segmill::transfer
