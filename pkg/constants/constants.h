// The process-wide configuration, loaded once by whichever task asks first.
//
// Thread safety: the first caller loads while concurrent callers wait; all see
// the same record and the same error. The record is written only at start-up
// (the debug switch), before any other task runs, and only read afterwards.
#pragma once

#include "pkg/config/config.h"

namespace segmill::constants {

// The record and the error of its loading. Later calls never load again, also
// when the first load failed.
const Result<config::Config>& GetConfig();

// The record; when loading failed, "Failed to load configuration: <cause>" on
// standard error and exit status 2.
config::Config& MustGetConfig();

}  // namespace segmill::constants
