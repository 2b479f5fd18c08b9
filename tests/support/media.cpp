#include "tests/support/media.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace segmill::testing {

namespace {

namespace fs = std::filesystem;

// Change this whenever the ffmpeg arguments change, so that old caches are
// not mistaken for the new media.
constexpr const char* kMediaVersion = "v1-160x90-h264-aac-1s";

std::string SegmentName(int i) { return "seg_" + std::to_string(i) + ".ts"; }

// Whole MPEG-TS packets, each starting with the sync byte.
bool LooksLikeTs(const std::string& bytes) {
  if (bytes.empty() || bytes.size() % 188 != 0) return false;
  for (size_t i = 0; i < bytes.size(); i += 188) {
    if (bytes[i] != 0x47) return false;
  }
  return true;
}

bool CacheComplete(const std::string& dir) {
  for (int i = 0; i < kFixtureSegments; ++i) {
    if (!LooksLikeTs(ReadFile(dir + "/" + SegmentName(i)))) return false;
  }
  return true;
}

void RunFfmpeg(const std::string& dir) {
  const std::string pattern = dir + "/seg_%d.ts";
  const std::string log = dir + "/ffmpeg.log";
  const std::string total = std::to_string(kFixtureSegments);
  const std::string segment = std::to_string(kFixtureSegmentDuration.count());
  const std::string gop = std::to_string(10 * kFixtureSegmentDuration.count());
  std::vector<std::string> args = {
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
      // A moving test pattern and a tone: every segment differs from the others.
      "-f", "lavfi", "-i", "testsrc=size=160x90:rate=10", "-f", "lavfi", "-i",
      "sine=frequency=440:sample_rate=22050", "-t", total, "-map", "0:v", "-map", "1:a",
      // One key frame at the start of each segment, so each can be cut on its own.
      "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
      "-g", gop, "-keyint_min", gop, "-sc_threshold", "0", "-c:a", "aac", "-b:a", "32k", "-ac", "1",
      "-f", "segment", "-segment_time", segment, "-segment_format", "mpegts", pattern};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start ffmpeg: " + std::string(std::strerror(rc)));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("ffmpeg failed making test media: " + ReadFile(log));
  }
}

std::string MakeOrFindCache(int attempt = 0) {
  const std::string dir =
      (fs::temp_directory_path() / (std::string("segmill-media-") + kMediaVersion)).string();
  if (CacheComplete(dir)) return dir;

  std::string tmpl = dir + ".tmp-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder for test media next to " + dir);
  }
  try {
    RunFfmpeg(tmpl);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    throw;
  }
  if (!CacheComplete(tmpl)) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    throw std::runtime_error("ffmpeg made fewer or broken segments than expected");
  }
  // rename() onto an existing, non-empty folder fails: whoever renamed first
  // wins, and everyone uses the winner's complete copy.
  if (std::rename(tmpl.c_str(), dir.c_str()) != 0) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    if (!CacheComplete(dir)) {
      // A broken leftover, say of a run killed while reading it: replace it.
      if (attempt > 0) throw std::runtime_error("cannot put test media in place at " + dir);
      fs::remove_all(dir, ec);
      return MakeOrFindCache(attempt + 1);
    }
  }
  return dir;
}

struct Fixtures {
  std::string dir;
  std::vector<std::string> segments;
};

const Fixtures& Load() {
  static const Fixtures fixtures = [] {
    Fixtures f;
    f.dir = MakeOrFindCache();
    for (int i = 0; i < kFixtureSegments; ++i) {
      f.segments.push_back(ReadFile(f.dir + "/" + SegmentName(i)));
    }
    return f;
  }();
  return fixtures;
}

}  // namespace

const std::vector<std::string>& FixtureSegments() { return Load().segments; }

const std::string& FixtureSegment(int64_t n) {
  const auto& segments = FixtureSegments();
  int64_t count = static_cast<int64_t>(segments.size());
  return segments[static_cast<size_t>(((n % count) + count) % count)];
}

std::string FixtureDir() { return Load().dir; }

}  // namespace segmill::testing
