#include "cmd/processor/process.h"

#include "pkg/logging/logging.h"

namespace segmill::cmd {
void Process(const std::string& /*event*/) {
  logging::Fatal("Process-only mode is not available in this build yet");
}
}  // namespace segmill::cmd
