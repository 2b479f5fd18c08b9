// A logger for tests that only lets errors through, to standard error.
#pragma once

#include <memory>

#include "pkg/logging/logging.h"

namespace segmill::testing {

inline logging::Logger QuietLogger() {
  return logging::Logger(std::make_shared<logging::Sink>(2, false), logging::Level::kError, "test");
}

}  // namespace segmill::testing
