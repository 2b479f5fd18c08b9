/*
 * Has ffmpeg write an HLS package into a folder, then reads that folder back for tests.
 * MakeHlsPackage builds the argument list and hands it to RunTool, which blocks until the program
 * ends and turns a failure into an exception. PackageSegments and ServeFolder work from the files
 * on disk, so they come after it. ServeFolder registers file contents, not paths, so a package
 * rewritten later must be served again.
 */
#include "tests/support/hls_package.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "pkg/system/process.h"
#include "tests/support/temp_dir.h"

namespace segmill::testing {

namespace fs = std::filesystem;

std::string RunTool(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.time_limit = std::chrono::seconds(60);
  ProcessResult r = RunProcess(Context::Background(), argv, options);
  if (!r.status) {
    throw std::runtime_error(argv.front() + " failed: " + r.status.error().Message() + "\n" +
                             r.output);
  }
  return r.output;
}

void MakeHlsPackage(const std::string& dir, const PackageOptions& options) {
  fs::create_directories(dir);
  const std::string seconds = std::to_string(options.seconds);
  // At 10 frames a second, a group of 10 frames lasts one second; a scene-cut threshold of 0 keeps
  // extra key frames out. Changing the rate means changing both 10s.
  std::vector<std::string> argv = {
      "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
      "testsrc=size=160x90:rate=10", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
      "-t", seconds, "-map", "0:v", "-map", "1:a",
      // A key frame starts every second, so each segment is one second long.
      "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "10", "-keyint_min",
      "10", "-sc_threshold", "0", "-c:a", "aac", "-b:a", "32k", "-ac", "1",
      // Two runs with the same options write the same bytes.
      "-fflags", "+bitexact", "-flags", "+bitexact", "-f", "hls", "-hls_time", "1",
      "-hls_playlist_type", "vod", "-hls_segment_type", options.segment_type};
  if (!options.key_info_file.empty()) {
    argv.insert(argv.end(), {"-hls_key_info_file", options.key_info_file});
  }
  const std::string ext = options.segment_type == "fmp4" ? "m4s" : "ts";
  argv.insert(argv.end(), {"-hls_segment_filename", dir + "/index%d." + ext, dir + "/index.m3u8"});
  RunTool(argv);
}

std::vector<std::string> PackageSegments(const std::string& dir) {
  std::istringstream lines(ReadFile(dir + "/index.m3u8"));
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    // Tags and comments start with '#', so only segment URIs remain. An fMP4 init section is named
    // inside a tag and is therefore not returned.
    if (!line.empty() && line.front() != '#') names.push_back(line);
  }
  return names;
}

void ServeFolder(HlsOrigin& origin, const std::string& prefix, const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    origin.AddRoute(prefix + "/" + name, Reply{.body = ReadFile(entry.path().string())});
  }
}

}  // namespace segmill::testing
