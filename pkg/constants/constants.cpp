#include "pkg/constants/constants.h"

#include <cstdlib>
#include <string>

#include "pkg/logging/logging.h"

namespace segmill::constants {

namespace {
Result<config::Config>& Instance() {
  // Function-local static: loaded once, by whichever thread gets here first.
  static Result<config::Config> loaded = config::Load();
  return loaded;
}
}  // namespace

const Result<config::Config>& GetConfig() { return Instance(); }

config::Config& MustGetConfig() {
  auto& loaded = Instance();
  if (!loaded) {
    std::string line = "Failed to load configuration: " + loaded.error().Message() + "\n";
    logging::WriteAll(2, line);
    std::_Exit(2);
  }
  return *loaded;
}

}  // namespace segmill::constants
