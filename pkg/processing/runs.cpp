/*
 * Groups chosen segments into stretches that can be written back to back, and writes the contents
 * of files one after another. SplitRuns and OneInitSection look only at names and numbers;
 * ConcatenateFiles does the disk work. A caller builds the path list from a run, the init section
 * first and then its fragments.
 */
#include "pkg/processing/runs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "pkg/utils/files.h"

namespace segmill::processing {

namespace {

constexpr size_t kCopyBuffer = size_t{1} << 20;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::vector<SegmentRun> SplitRuns(const SegmentMap& segments) {
  std::vector<SegmentRun> runs;
  const SegmentInfo* previous = nullptr;
  for (const auto& [key, segment] : segments) {
    // The null check comes first, so the first segment opens a run and `runs.back()` below is
    // valid. Within one folder, init section and epoch, numbers 10, 11, 13 give two runs: 10-11
    // and 13.
    bool starts = previous == nullptr || segment.Resolution != previous->Resolution ||
                  segment.Init != previous->Init || segment.Epoch != previous->Epoch ||
                  segment.SeqNo != previous->SeqNo + 1 || segment.Discontinuity;
    if (starts) runs.push_back({segment.Resolution, segment.Init, {}});
    runs.back().files.push_back(segment.Name);
    previous = &segment;
  }
  return runs;
}

bool OneInitSection(const std::vector<SegmentRun>& runs) {
  for (const auto& run : runs) {
    if (run.folder != runs.front().folder || run.init != runs.front().init) return false;
  }
  return true;
}

Status ConcatenateFiles(const std::vector<std::string>& paths, const std::string& dest) {
  Fd out{::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return Fail(Error::FromErrno(errno, "open", dest));
  auto buffer = std::make_unique<char[]>(kCopyBuffer);
  for (const auto& path : paths) {
    Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) return Fail(Error::FromErrno(errno, "open", path));
    for (;;) {
      ssize_t n = ::read(in.fd, buffer.get(), kCopyBuffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno, "read", path));
      if (n == 0) break;
      if (auto st = utils::WriteAll(out.fd, {buffer.get(), static_cast<size_t>(n)}, dest); !st) {
        return st;
      }
    }
  }
  // Closed by hand because a late write error may show only here; -1 then keeps the destructor
  // from closing the descriptor twice.
  if (::close(out.fd) != 0) {
    out.fd = -1;
    return Fail(Error::FromErrno(errno, "close", dest));
  }
  out.fd = -1;
  return Ok();
}

}  // namespace segmill::processing
