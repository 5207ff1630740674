#include "java/log_excerpt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <re2/re2.h>

#include "base/text.h"
#include "base/unique_fd.h"

namespace java {

namespace {

// Offset just after the `count`-th line feed from the end of `text`, or 0
// when `text` holds fewer: the start of its last `count` pieces.
size_t windowStart(std::string_view text, int64_t count) {
  size_t end = text.size();
  while (end > 0) {
    const void* hit = ::memrchr(text.data(), '\n', end);
    if (hit == nullptr) return 0;
    end = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
    if (--count == 0) return end + 1;
  }
  return 0;
}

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

// The last `count` pieces of a regular file of `size` bytes, read backwards
// in growing chunks until enough line feeds have been seen or the start of
// the file is reached.
std::optional<std::string> readTailBackwards(int fd, off_t size, int64_t count) {
  std::vector<std::string> chunks;  // from the end of the file backwards
  size_t chunkSize = kBackwardReadChunk;
  off_t pos = size;
  int64_t needed = count;
  std::optional<off_t> start;
  while (pos > 0 && !start) {
    const size_t len = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(chunkSize)));
    pos -= static_cast<off_t>(len);
    std::string chunk(len, '\0');
    if (!readFully(fd, chunk.data(), len, pos)) return std::nullopt;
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
  const size_t skip = static_cast<size_t>(start.value_or(0) - pos);
  std::string text;
  text.reserve(static_cast<size_t>(size - pos) - skip);
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    if (it == chunks.rbegin()) {
      text.append(*it, skip);
    } else {
      text.append(*it);
    }
  }
  return text;
}

// The last `count` pieces of a regular file that reports no size (a /proc
// file): read forwards, dropping what lies before the window
// whenever the buffer has doubled.
std::optional<std::string> readTailForwards(int fd, int64_t count) {
  std::string text;
  size_t trimAt = kMaxBackwardReadChunk;
  std::string buffer(kBackwardReadChunk, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, 0, static_cast<size_t>(n));
    if (text.size() >= trimAt) {
      text.erase(0, windowStart(text, count));
      trimAt = std::max(trimAt, text.size() * 2);
    }
  }
  text.erase(0, windowStart(text, count));
  return text;
}

std::optional<std::string> readTail(const std::string& path, int64_t count) {
  if (path.find('\0') != std::string::npos) return std::nullopt;
  // Non-blocking, so that a named pipe without a writer cannot hold the
  // agent in open(); regular files ignore the flag.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st;
  // Only regular files are logs: a device such as /dev/zero never ends and
  // would hold the agent for good.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size > 0) return readTailBackwards(fd.get(), st.st_size, count);
  return readTailForwards(fd.get(), count);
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

std::string joinTrimmed(const std::vector<std::string_view>& pieces) {
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined.append(pieces[i]);
  }
  return std::string(base::trimSpace(joined));
}

}  // namespace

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

std::string buildLogExcerpt(const std::string& logPath, int64_t tailLines, const std::string& pattern) {
  const int64_t count = tailLines > 0 ? tailLines : kDefaultTailLines;
  const std::optional<std::string> window = readTail(cleanPath(logPath), count);
  if (!window) return std::string();
  const std::vector<std::string_view> pieces = splitPieces(*window);
  if (pattern.empty()) return joinTrimmed(pieces);

  RE2::Options options;
  options.set_log_errors(false);
  const RE2 expression(pattern, options);
  if (!expression.ok()) return joinTrimmed(pieces);

  std::vector<std::string_view> selected;
  for (std::string_view piece : pieces) {
    if (RE2::PartialMatch(piece, expression)) selected.push_back(piece);
  }
  return joinTrimmed(selected.empty() ? pieces : selected);
}

}  // namespace java
