// The process-wide objects built from the configuration, each loaded once by
// whichever task asks first: the configuration record and the logger factory.
// Only the runs in cmd/ call these; library code takes what it needs as
// arguments.
//
// Thread safety: the first caller loads while concurrent callers wait; all see
// the same object and the same error. The record is complete when loading
// ends (the debug switch included) and only read afterwards.
#pragma once

#include "pkg/config/config.h"
#include "pkg/logging/logging.h"

namespace segmill::constants {

struct LoadOptions {
  bool debug = false;  // the -debug switch: structured logs at level "debug"
};

// The record and the error of its loading. Only the first call loads, with its
// options; later calls return the same result, also when loading failed.
const Result<config::Config>& GetConfig(LoadOptions options = {});

// The record; when loading failed, "Failed to load configuration: <cause>" on
// standard error and exit status 2.
const config::Config& MustGetConfig(LoadOptions options = {});

// The four loggers, built on first use from the configuration.
logging::Factory& MustGetFactory();

}  // namespace segmill::constants
