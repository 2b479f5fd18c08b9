// HLS packages made by the real ffmpeg for one test, served by the origin.
//
// ffmpeg's own HLS muxer writes a closed playlist with one-second segments of
// a small test pattern with a tone: MPEG-TS or fragmented MP4 with an init
// section, in the clear or encrypted with AES-128. The same options give the
// same bytes, so a test can make one package in the clear and one encrypted
// and compare them.
//
// Thread safety: the functions touch only the folders they are given.
#pragma once

#include <string>
#include <vector>

#include "tests/support/hls_origin.h"

namespace segmill::testing {

struct PackageOptions {
  std::string segment_type = "mpegts";  // or "fmp4"
  // A key info file for ffmpeg (key URI, key file, optional IV): with one, the
  // segments are encrypted with AES-128.
  std::string key_info_file{};
  int seconds = 3;
};

// Writes `dir`/index.m3u8 with its segments (index<n>.ts or index<n>.m4s and
// init.mp4). Throws std::runtime_error with ffmpeg's output when it fails.
void MakeHlsPackage(const std::string& dir, const PackageOptions& options);

// The segment file names `dir`/index.m3u8 lists, in order.
std::vector<std::string> PackageSegments(const std::string& dir);

// Serves every file of `dir` at `prefix` + "/" + its name.
void ServeFolder(HlsOrigin& origin, const std::string& prefix, const std::string& dir);

// Runs a program to its end; throws std::runtime_error with its output when
// it fails. Returns its output.
std::string RunTool(const std::vector<std::string>& argv);

}  // namespace segmill::testing
