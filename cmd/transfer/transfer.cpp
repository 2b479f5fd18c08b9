#include "cmd/transfer/transfer.h"

#include "pkg/logging/logging.h"

namespace segmill::cmd {
void RunTransferOnly(const std::string& /*event*/) {
  logging::Fatal("Transfer-only mode is not available in this build yet");
}
}  // namespace segmill::cmd
