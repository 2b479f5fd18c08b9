// The process-only run: joins an event's segments on the share into one video.
#pragma once

#include <string>

namespace segmill::cmd {
void Process(const std::string& event);
}  // namespace segmill::cmd
