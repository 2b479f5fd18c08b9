// segmill: records live HLS events, moves them to a NAS share and joins them
// into one video. This file only parses the command line and picks the run.
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/downloader/download.h"
#include "cmd/processor/process.h"
#include "cmd/transfer/transfer.h"
#include "pkg/constants/constants.h"
#include "pkg/logging/logging.h"
#include "pkg/text/flags.h"
#include "pkg/utils/files.h"
#include "pkg/utils/input.h"
#include "pkg/utils/paths.h"

namespace {

// The status server, the segment downloads, the share and the logs all take
// descriptors from one budget. The soft limit is often 1,024 while the hard
// one is far higher; raising it costs nothing and keeps a flood of status
// clients or a large transfer backlog from failing downloads with "too many
// open files". Nothing here uses select(), which could not take such numbers.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);  // the old limit stays; nothing else to do
}

}  // namespace

int main(int argc, char** argv) {
  // glibc would give each thread a malloc arena of its own, up to eight per
  // core; freed libcurl buffers and playlist texts would stay spread over all
  // of them, a good part of the recorder's resident memory. Allocation here
  // is light, so two arenas cost no measurable time (one measured no smaller
  // either). It must come before the first thread starts.
  mallopt(M_ARENA_MAX, 2);
  // glibc raises its mmap threshold to the size of each large block freed (up
  // to 32 MiB), so after the first playlist text of a long live window the
  // next ones, and the segment lists decoded from them, come from the arenas,
  // which keep the pages once freed: every reload of a 16 MB playlist then
  // leaves tens of megabytes resident. A fixed threshold keeps large blocks in
  // their own mappings, given back to the system when freed.
  mallopt(M_MMAP_THRESHOLD, 512 * 1024);
  RaiseDescriptorLimit();
  using namespace segmill;
  flags::FlagSet fs(argc > 0 ? argv[0] : "segmill");
  std::string& url = fs.String("url", "", "M3U8 playlist URL");
  std::string& event = fs.String("event", "", "Event name");
  bool& debug = fs.Bool("debug", false, "Enable debug mode");
  bool& transfer =
      fs.Bool("transfer", false, "Transfer-only mode: transfer existing files without downloading");
  bool& process =
      fs.Bool("process", false, "Process-only mode: process existing files without downloading");
  auto parsed = fs.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  // -h and -help print the usage and succeed; a bad command line prints the
  // error and the usage and exits 2.
  if (parsed.outcome == flags::FlagSet::Outcome::kHelp) {
    (void)utils::WriteAll(2, fs.Usage(), "standard error");
    return 0;
  }
  if (parsed.outcome == flags::FlagSet::Outcome::kError) {
    (void)utils::WriteAll(2, parsed.error + "\n" + fs.Usage(), "standard error");
    return 2;
  }

  // An event is one plain folder name, under the same rule everywhere: the
  // recording, the share, and the -transfer and -process menus. Without
  // -event those two runs offer a menu; a recording needs one.
  if (!event.empty() || !(transfer || process)) {
    if (auto st = utils::CheckEventName(event); !st) {
      logging::Console(
          event.empty()
              ? "No event name given: -event NAME names the recording's folder (one plain "
                "folder name)"
              : fmt::format("Invalid event name {:?}: {}; an event name is one plain folder name "
                            "(no \"/\" or control characters, not starting with \".\")",
                            event, st.error().Message()));
      return 2;
    }
  }

  constants::MustGetConfig({.debug = debug});
  logging::Factory& factory = constants::MustGetFactory();
  factory.App.Info("segmill starting", {{"debug", debug}});

  if (transfer) {
    cmd::RunTransferOnly(event);
  } else if (process) {
    cmd::Process(event);
  } else if (!url.empty()) {
    cmd::Download(url, event, debug);
  } else {
    logging::Stdout("Enter M3U8 playlist URL: ");
    const std::string answer(utils::TrimSpace(utils::ReadStdinLine()));
    if (answer.empty()) {
      logging::Console("No playlist URL given: pass -url URL, or type the URL at the prompt");
      return 2;
    }
    cmd::Download(answer, event, debug);
  }
  return 0;
}
