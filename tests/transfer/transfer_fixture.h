// Shared pieces of the transfer tests: a logger writing to a file, items,
// fixed times and a bounded wait for a condition.
#pragma once

#include <fcntl.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "pkg/logging/logging.h"
#include "pkg/runtime/context.h"
#include "pkg/text/timetext.h"
#include "pkg/transfer/types.h"
#include "tests/support/temp_dir.h"

namespace segmill::transfer::testing {

inline logging::Logger FileLogger(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  return logging::Logger(std::make_shared<logging::Sink>(fd, true), logging::Level::kDebug,
                         "transfer");
}

inline Time At(const std::string& rfc3339) { return *ParseRFC3339(rfc3339); }

inline TransferItem Item(const std::string& src, const std::string& dest, Time ts,
                         int64_t size = 0) {
  TransferItem item;
  item.ID = "id-" + dest;
  item.SourcePath = src;
  item.DestinationPath = dest;
  item.Resolution = "720p";
  item.Timestamp = ts;
  item.FileSize = size;
  return item;
}

// Waits until `done` holds, checking every few milliseconds, for at most
// `limit`; returns whether it held.
inline bool Eventually(const std::function<bool()>& done,
                       Duration limit = std::chrono::seconds(20)) {
  for (auto end = Clock::now() + limit; Clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace segmill::transfer::testing
