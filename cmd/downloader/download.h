// The download run: records one live event until every playlist is closed or
// an interrupt or terminate signal arrives.
#pragma once

#include <string>

namespace segmill::cmd {
void Download(const std::string& url, const std::string& event, bool debug);
}  // namespace segmill::cmd
