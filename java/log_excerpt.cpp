#include "java/log_excerpt.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "base/text.h"
#include "base/unique_fd.h"

namespace java {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLogDirsVariable = "MONITORING_JAVA_LOG_DIRS";

// File systems whose files are views of the kernel or of processes, never
// logs, wherever they are mounted.
constexpr std::array<unsigned long, 6> kPseudoFileSystems = {
    PROC_SUPER_MAGIC, SYSFS_MAGIC, DEVPTS_SUPER_MAGIC, DEBUGFS_MAGIC, SECURITYFS_MAGIC, 0x74726163 /* tracefs */};

// Reads exactly `len` bytes at `offset`; false on an error or when the file
// ends early (it shrank while being read).
bool readFully(int fd, char* out, size_t len, off_t offset) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, out, len, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The text of the window: the last pieces of the file, the first of them
// possibly cut at the read limit.
struct Tail {
  std::string text;
  bool cut = false;
};

// The last `count` pieces of a regular file of `size` bytes, read backwards
// in growing chunks until enough line feeds have been seen, the start of
// the file or the read limit is reached.
std::optional<Tail> readTailBackwards(int fd, off_t size, int64_t count, Clock::time_point deadline,
                                      std::string* why) {
  const off_t lowest = size - std::min<off_t>(size, static_cast<off_t>(kLogReadLimit));
  std::vector<std::string> chunks;  // from the end of the file backwards
  size_t chunkSize = kBackwardReadChunk;
  off_t pos = size;
  int64_t needed = count;
  std::optional<off_t> start;
  Tail tail;
  while (pos > lowest && !start) {
    if (Clock::now() >= deadline) {
      *why = "reading stopped at the time limit";
      return std::nullopt;
    }
    const size_t len = static_cast<size_t>(std::min<off_t>(pos - lowest, static_cast<off_t>(chunkSize)));
    pos -= static_cast<off_t>(len);
    std::string chunk(len, '\0');
    if (!readFully(fd, chunk.data(), len, pos)) {
      *why = "the file shrank or failed while being read";
      return std::nullopt;
    }
    size_t end = len;
    while (end > 0) {
      const void* hit = ::memrchr(chunk.data(), '\n', end);
      if (hit == nullptr) break;
      end = static_cast<size_t>(static_cast<const char*>(hit) - chunk.data());
      if (--needed == 0) {
        start = pos + static_cast<off_t>(end) + 1;
        break;
      }
    }
    chunks.push_back(std::move(chunk));
    chunkSize = std::min(chunkSize * 2, kMaxBackwardReadChunk);
  }
  if (!start && pos > 0) {
    // Stopped at the read limit: the window fits only when the one line
    // feed still wanted lies just before it.
    char before = 0;
    if (!readFully(fd, &before, 1, pos - 1)) {
      *why = "the file shrank or failed while being read";
      return std::nullopt;
    }
    tail.cut = !(before == '\n' && needed == 1);
  }
  const size_t skip = static_cast<size_t>(start.value_or(pos) - pos);
  tail.text.reserve(static_cast<size_t>(size - pos) - skip);
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    if (it == chunks.rbegin()) {
      tail.text.append(*it, skip);
    } else {
      tail.text.append(*it);
    }
    it->clear();
    it->shrink_to_fit();
  }
  return tail;
}

bool under(std::string_view path, std::string_view dir) {
  if (dir == "/") return true;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// The permission bits of `st` that apply to `reader` (owner, group or
// others, as the kernel picks them); only "others" for root or an unknown
// reader.
mode_t bitsFor(const struct stat& st, const std::optional<ProcessUser>& reader, mode_t user, mode_t group,
               mode_t other) {
  if (!reader || reader->uid == 0) return st.st_mode & other;
  if (st.st_uid == reader->uid) return st.st_mode & user;
  if (st.st_gid == reader->gid ||
      std::find(reader->groups.begin(), reader->groups.end(), st.st_gid) != reader->groups.end()) {
    return st.st_mode & group;
  }
  return st.st_mode & other;
}

std::string readerName(const std::optional<ProcessUser>& reader) {
  if (!reader) return "an unknown user (only files everyone may read)";
  if (reader->uid == 0) return "root (only files everyone may read)";
  return "uid " + std::to_string(reader->uid);
}

// Opens the log at `path` when `access` allows reading it; nothing, and the
// reason in `why`, otherwise.
std::optional<base::UniqueFd> openLog(const std::string& path, const LogAccess& access, struct stat& st,
                                      std::string* why) {
  if (path.find('\0') != std::string::npos) {
    *why = "the path holds a NUL byte";
    return std::nullopt;
  }
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) {
    *why = std::string("cannot open: ") + std::strerror(errno);
    return std::nullopt;
  }
  // Only regular files are logs: opening a device can have effects of its
  // own, and a pipe or an endless device would hold the agent.
  if (!S_ISREG(named.st_mode)) {
    *why = "not a regular file";
    return std::nullopt;
  }
  char resolvedBuffer[PATH_MAX];
  if (::realpath(path.c_str(), resolvedBuffer) == nullptr) {
    *why = std::string("cannot resolve the path: ") + std::strerror(errno);
    return std::nullopt;
  }
  const std::string resolved = resolvedBuffer;
  for (const std::string_view pseudo : {"/proc", "/sys", "/dev"}) {
    if (resolved == pseudo || under(resolved, pseudo)) {
      *why = "lies under /proc, /sys or /dev";
      return std::nullopt;
    }
  }
  // Non-blocking, so that a file swapped for a named pipe since the check
  // above cannot hold the agent in open(); regular files ignore the flag.
  base::UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd.valid()) {
    *why = std::string("cannot open: ") + std::strerror(errno);
    return std::nullopt;
  }
  struct statfs fs;
  if (::fstat(fd.get(), &st) != 0 || ::fstatfs(fd.get(), &fs) != 0) {
    *why = std::string("cannot query the opened file: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode) || st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    *why = "the file changed while it was opened";
    return std::nullopt;
  }
  if (std::find(kPseudoFileSystems.begin(), kPseudoFileSystems.end(), static_cast<unsigned long>(fs.f_type)) !=
      kPseudoFileSystems.end()) {
    *why = "lies on a kernel file system";
    return std::nullopt;
  }
  for (const std::string& dir : access.allowedDirs) {
    if (under(resolved, dir)) return fd;
  }
  // An access control list can grant or deny beyond the mode bits; with one
  // the bits do not tell who may read.
  if (::fgetxattr(fd.get(), "system.posix_acl_access", nullptr, 0) >= 0 || (errno != ENODATA && errno != ENOTSUP)) {
    *why = "has an access control list";
    return std::nullopt;
  }
  if (bitsFor(st, access.reader, S_IRUSR, S_IRGRP, S_IROTH) == 0) {
    *why = "may not be read by " + readerName(access.reader);
    return std::nullopt;
  }
  // Every directory above the file must let the reader through.
  for (size_t slash = resolved.rfind('/'); slash != std::string::npos && slash > 0;
       slash = resolved.rfind('/', slash - 1)) {
    const std::string dir = resolved.substr(0, slash);
    struct stat ds;
    if (::stat(dir.c_str(), &ds) != 0 || bitsFor(ds, access.reader, S_IXUSR, S_IXGRP, S_IXOTH) == 0) {
      *why = "its directory " + dir + " may not be searched by " + readerName(access.reader);
      return std::nullopt;
    }
  }
  return fd;
}

std::optional<Tail> readTail(const std::string& path, int64_t count, const LogAccess& access, std::string* why) {
  const Clock::time_point deadline = Clock::now() + kLogReadTimeLimit;
  struct stat st;
  std::optional<base::UniqueFd> fd = openLog(path, access, st, why);
  if (!fd) return std::nullopt;
  // The regular files that report no size are views of the kernel's, which
  // are never read; an empty file is one empty piece.
  if (st.st_size <= 0) return Tail{};
  return readTailBackwards(fd->get(), st.st_size, count, deadline, why);
}

std::vector<std::string_view> splitPieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

// Removes white space from both ends of `text` in place.
void trimInPlace(std::string& text) {
  const std::string_view kept = base::trimSpace(text);
  const size_t from = static_cast<size_t>(kept.data() - text.data());
  const size_t length = kept.size();
  text.erase(from + length);
  text.erase(0, from);
}

}  // namespace

std::vector<std::string> logDirsFromEnvironment() {
  std::vector<std::string> dirs;
  const char* value = std::getenv(kLogDirsVariable);
  if (value == nullptr) return dirs;
  std::string_view rest = value;
  while (true) {
    const size_t colon = rest.find(':');
    const std::string entry(base::trimSpace(rest.substr(0, colon)));
    char resolved[PATH_MAX];
    if (!entry.empty() && ::realpath(entry.c_str(), resolved) != nullptr) dirs.emplace_back(resolved);
    if (colon == std::string_view::npos) return dirs;
    rest.remove_prefix(colon + 1);
  }
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  size_t r = 0;
  // Length of `out` that a ".." may not remove.
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string buildLogExcerpt(const std::string& logPath, int64_t tailLines, const std::string& pattern,
                            const LogAccess& access, std::string* refusal) {
  const int64_t count = tailLines > 0 ? tailLines : kDefaultTailLines;
  std::string why;
  std::optional<Tail> tail = readTail(cleanPath(logPath), count, access, &why);
  if (!tail) {
    if (refusal != nullptr) *refusal = why;
    return std::string();
  }
  std::vector<bool> selected;
  size_t selectedCount = 0;
  std::vector<std::string_view> pieces = splitPieces(tail->text);
  if (!pattern.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 expression(pattern, options);
    if (expression.ok()) {
      selected.resize(pieces.size());
      for (size_t i = 0; i < pieces.size(); ++i) {
        selected[i] = RE2::PartialMatch(pieces[i], expression);
        if (selected[i]) ++selectedCount;
      }
    }
  }

  std::string excerpt;
  if (selectedCount == 0 || selectedCount == pieces.size()) {
    // The whole window: the pieces joined by line feeds are the text itself.
    pieces.clear();
    excerpt = std::move(tail->text);
    if (tail->cut) excerpt.insert(0, kCutMarker);
  } else {
    if (tail->cut && selected[0]) excerpt.append(kCutMarker);
    bool first = true;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (!selected[i]) continue;
      if (!first) excerpt.push_back('\n');
      excerpt.append(pieces[i]);
      first = false;
    }
  }
  trimInPlace(excerpt);
  return excerpt;
}

std::string buildLogExcerpt(const std::string& logPath, int64_t tailLines, const std::string& pattern) {
  return buildLogExcerpt(logPath, tailLines, pattern, LogAccess{});
}

}  // namespace java
