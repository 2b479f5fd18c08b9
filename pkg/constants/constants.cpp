#include "pkg/constants/constants.h"

#include <cstdlib>
#include <string>

#include "pkg/utils/files.h"

namespace segmill::constants {

const Result<config::Config>& GetConfig(LoadOptions options) {
  // Function-local static: loaded once, by whichever thread gets here first.
  static const Result<config::Config> loaded = [&] {
    Result<config::Config> cfg = config::Load();
    if (cfg && options.debug) cfg->Logging.Level = "debug";
    return cfg;
  }();
  return loaded;
}

const config::Config& MustGetConfig(LoadOptions options) {
  const auto& loaded = GetConfig(options);
  if (!loaded) {
    std::string line = "Failed to load configuration: " + loaded.error().Message() + "\n";
    (void)utils::WriteAll(2, line, "");
    std::_Exit(2);
  }
  return *loaded;
}

logging::Factory& MustGetFactory() {
  static logging::Factory* factory = [] {
    const config::Config& cfg = MustGetConfig();
    // Never destroyed: tasks may still log while the process exits.
    return new logging::Factory(logging::New({cfg.Logging.Dir, cfg.Logging.Level}));
  }();
  return *factory;
}

}  // namespace segmill::constants
