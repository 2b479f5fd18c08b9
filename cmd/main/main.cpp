// segmill: records live HLS events, moves them to a NAS share and joins them
// into one video. This file only parses the command line and picks the run.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/downloader/download.h"
#include "cmd/processor/process.h"
#include "cmd/transfer/transfer.h"
#include "pkg/constants/constants.h"
#include "pkg/logging/logging.h"
#include "pkg/platform/flags.h"
#include "pkg/utils/input.h"
#include "pkg/utils/paths.h"

int main(int argc, char** argv) {
  // Segment downloads run on up to four threads per variant, and glibc would
  // give each thread a malloc arena of its own, up to eight per core; their
  // freed libcurl buffers stay spread over all of them, a good part of the
  // recorder's resident memory. Allocation here is light, so two arenas
  // cost no measurable time. It must come before the first thread starts.
  mallopt(M_ARENA_MAX, 2);
  using namespace segmill;
  flags::FlagSet fs(argc > 0 ? argv[0] : "segmill");
  std::string& url = fs.String("url", "", "M3U8 playlist URL");
  std::string& event = fs.String("event", "", "Event name");
  bool& debug = fs.Bool("debug", false, "Enable debug mode");
  bool& transfer =
      fs.Bool("transfer", false, "Transfer-only mode: transfer existing files without downloading");
  bool& process =
      fs.Bool("process", false, "Process-only mode: process existing files without downloading");
  fs.ParseOrExit(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  // Every run joins the event name under a root folder; a name that climbs out
  // of it would make the transfer run move and delete files elsewhere.
  if (!utils::StaysInside(event)) {
    logging::Console("Invalid event name \"" + event +
                     "\": it must stay inside the recordings folder");
    std::_Exit(2);
  }

  if (debug) constants::MustGetConfig().Logging.Level = "debug";
  logging::Factory& factory = logging::MustGetFactory();
  factory.App.Info("segmill starting", {{"debug", debug}});

  if (transfer) {
    cmd::RunTransferOnly(event);
  } else if (process) {
    cmd::Process(event);
  } else if (!url.empty()) {
    cmd::Download(url, event, debug);
  } else {
    logging::Stdout("Enter M3U8 playlist URL: ");
    cmd::Download(std::string(utils::TrimSpace(utils::ReadStdinLine())), event, debug);
  }
  std::fflush(stdout);
  // Tasks that may outlive the run are not waited for.
  std::_Exit(0);
}
