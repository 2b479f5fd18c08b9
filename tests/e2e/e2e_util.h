// Shared pieces of the end-to-end tests: a working folder for one run of the
// real binary, and readers for what it leaves behind.
#pragma once

#include <filesystem>
#include <set>

#include "pkg/archive/layout.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/httpClient/client.h"
#include "pkg/system/process.h"

#include "tests/support/binary_runner.h"
#include "tests/support/temp_dir.h"

namespace segmill::testing {

// The environment every end-to-end run starts from: no share, a status server
// on an ephemeral port, quick playlist reloads.
inline std::map<std::string, std::string> QuietEnv() {
  return {{"ENABLE_NAS_TRANSFER", "false"},
          {"HEALTH_ADDR", "127.0.0.1:0"},
          {"REFRESH_DELAY_SECONDS", "1"}};
}

// Whether `done` holds within `limit`, asked every 100 ms.
inline bool Eventually(const std::function<bool()>& done, Duration limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    if (done()) return true;
  }
  return done();
}

// A port that was free a moment ago, for a server the test must reach.
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// A GET of a small body with a short deadline.
inline Result<std::pair<int, std::string>> Get(const std::string& url) {
  http::Client client;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto r = client.GetText(ctx, url, {});
  cancel();
  return r;
}

// The identities of the segment files in `dir` (hidden temporaries left
// out); empty when it does not exist.
inline std::set<archive::SegmentId> SegmentIdsIn(const std::string& dir) {
  std::set<archive::SegmentId> ids;
  if (!std::filesystem::exists(dir)) return ids;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.starts_with('.') || !name.ends_with(".ts")) continue;
    if (auto id = archive::ParseSegmentFileName(name)) ids.insert(*id);
  }
  return ids;
}

// The JSON records of a log file, in order.
inline std::vector<nlohmann::json> Records(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::string text = ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Position of `needle` in `haystack` after `from`, or npos.
inline size_t FindAfter(const std::string& haystack, const std::string& needle, size_t from) {
  return from == std::string::npos ? std::string::npos : haystack.find(needle, from);
}

// The names of the regular files in a folder, in no order.
inline std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_type == DT_REG) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  return names;
}

// The duration of a media file in seconds, as ffprobe reads it.
inline double DurationSeconds(const std::string& file) {
  ProcessResult r = RunProcess(Context::Background(),
                               {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                "default=nw=1:nk=1", file},
                               {.time_limit = std::chrono::seconds(30)});
  EXPECT_TRUE(r.status.has_value()) << r.output;
  return r.status ? std::stod(r.output) : 0;
}

}  // namespace segmill::testing
