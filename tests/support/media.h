// Real MPEG-TS media for the tests.
//
// ffmpeg makes a short run of tiny one-second segments (160x90 test pattern
// with a tone, H.264 and AAC) once per machine; every test program after that
// reads them from a cache folder under the system temp folder. The folder's
// name carries a version string, so a change to how the segments are made
// starts a fresh cache. Several test programs may start at once: each makes
// its own copy under a temporary name and renames it into place, and the ones
// that lose the race use the winner's copy.
//
// Thread safety: all functions are safe for concurrent use; the segments are
// made and loaded once per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace segmill::testing {

// How many distinct segments ffmpeg makes.
inline constexpr int kFixtureSegments = 10;
// The duration of each of them.
inline constexpr std::chrono::seconds kFixtureSegmentDuration{1};

// The bytes of the distinct segments, in playing order. Throws
// std::runtime_error when ffmpeg fails.
const std::vector<std::string>& FixtureSegments();

// Segment n of an endless stream: the fixtures round-robin, so any number of
// segments can be served and the bytes of each are known. n may be negative.
const std::string& FixtureSegment(int64_t n);

// The cache folder holding the fixtures as seg_<i>.ts.
std::string FixtureDir();

}  // namespace segmill::testing
