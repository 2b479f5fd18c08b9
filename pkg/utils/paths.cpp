/*
 * Joins, splits and checks paths as text, and creates or probes folders on disk. CleanPath is the
 * base of the text side: joining, DirName and StaysInside all rely on its result. On the disk side
 * EnsureDir wraps MkdirAll, and ValidateWritablePath uses EnsureDir before it tries a file.
 */
#include "pkg/utils/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace segmill::utils {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." removes the element before it, is dropped at the root, and is kept at the start of
      // a relative path: "/a/../../b" becomes "/b", but "a/../../b" becomes "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
template <typename It>
std::string JoinRange(std::string_view base, It begin, It end) {
  std::string joined;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!joined.empty()) joined += '/';
    joined.append(part);
  };
  add(base);
  for (It it = begin; it != end; ++it) add(*it);
  // Returns empty text when there was nothing to join; CleanPath would turn that into ".".
  if (joined.empty()) return "";
  return CleanPath(joined);
}
}  // namespace

std::string SafeJoin(std::string_view base, std::initializer_list<std::string_view> elements) {
  return JoinRange(base, elements.begin(), elements.end());
}

std::string SafeJoin(std::string_view base, const std::vector<std::string>& elements) {
  return JoinRange(base, elements.begin(), elements.end());
}

Status MkdirAll(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as an existing folder.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(ENOTDIR, "mkdir", path));
  }
  // Create the parent first.
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  // Looks for the separator before the last element, past trailing slashes: "/a/b/" gives the
  // parent "/a". For "/a" the separator is at 0 and the recursion stops.
  size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (auto st2 = MkdirAll(parent); !st2) return st2;
  }
  if (mkdir(path.c_str(), 0755) != 0) {
    // Kept because the stat below may overwrite errno, and the error should give the reason mkdir
    // failed.
    int err = errno;
    // Another task may have made it in the meantime.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::FromErrno(err, "mkdir", path));
  }
  return Ok();
}

Status EnsureDir(const std::string& dir) {
  if (auto st = MkdirAll(dir); !st) {
    return Fail(Error::WithCause(
        fmt::format("failed to create directory {}: {}", dir, st.error().Message()), st.error()));
  }
  return Ok();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return true;
  // Other failures, such as a parent folder without search permission, count as existing, since
  // absence is not proven.
  return errno != ENOENT;
}

std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The "/" is kept in the cut so that "/a" gives "/"; without it the empty rest would clean to
  // ".".
  return CleanPath(path.substr(0, slash + 1));
}

// A path ending in "/" gives empty text, so callers that may hold one clean it first.
std::string BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// Folders made on the way stay in place; only the probe file is removed.
Status ValidateWritablePath(const std::string& file_path) {
  std::string dir = DirName(file_path);
  if (auto st = EnsureDir(dir); !st) return st;
  std::string probe = dir + "/.write_test";
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error cause = Error::FromErrno(errno, "open", probe);
    return Fail(
        Error::WithCause(fmt::format("path {} is not writable: {}", dir, cause.Message()), cause));
  }
  close(fd);
  unlink(probe.c_str());
  return Ok();
}

}  // namespace segmill::utils

namespace segmill::utils {
bool StaysInside(std::string_view name) {
  // A leading "/" is harmless: joining drops the doubled separator.
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  std::string cleaned = CleanPath(name);
  // The comparison includes the "/" so that a plain name such as "..a" is still accepted.
  return !(cleaned == ".." || cleaned.starts_with("../"));
}

Status CheckEventName(std::string_view name) {
  if (name.empty()) return Fail("an event name is required");
  if (name.front() == '.') return Fail("it starts with \".\"");
  for (char c : name) {
    if (c == '/') return Fail("it holds a \"/\"");
    // Where char is signed, bytes of 0x80 and above are negative; the cast keeps UTF-8 names from
    // being taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("it holds a control character");
    }
  }
  if (name.size() > kMaxEventNameBytes) {
    return Fail(fmt::format("it is longer than {} bytes", kMaxEventNameBytes));
  }
  return Ok();
}
}  // namespace segmill::utils
