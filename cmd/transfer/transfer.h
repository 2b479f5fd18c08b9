// The transfer-only run: moves an earlier recording's files to the share.
#pragma once

#include <string>

namespace segmill::cmd {
void RunTransferOnly(const std::string& event);
}  // namespace segmill::cmd
