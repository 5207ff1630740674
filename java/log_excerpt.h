// The excerpt of an application's log that goes with a Java check result:
// the end of the file, narrowed to the lines that match a keyword
// expression when any do.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "java/process_discovery.h"

namespace java {

inline constexpr int64_t kDefaultTailLines = 120;

// The first backward read from the end of a log takes this many bytes; each
// further read doubles, up to kMaxBackwardReadChunk.
inline constexpr size_t kBackwardReadChunk = 64 * 1024;
inline constexpr size_t kMaxBackwardReadChunk = 8 * 1024 * 1024;

// No more than this is read back from the end of a log. A window that
// reaches further back is kept from this point on, behind kCutMarker.
inline constexpr size_t kLogReadLimit = size_t{16} << 20;
inline constexpr std::string_view kCutMarker = "[...]";

// Reading a log stops after this long (a file system that answers slowly);
// the log then gives no excerpt.
inline constexpr std::chrono::milliseconds kLogReadTimeLimit{10000};

// Who a log is read for, and the host's own exceptions.
struct LogAccess {
  // The user of the Java process; nothing when it is unknown.
  std::optional<ProcessUser> reader;
  // Directories (links resolved) whose files are read whatever their mode.
  std::vector<std::string> allowedDirs;
};

// The directories listed in MONITORING_JAVA_LOG_DIRS (separated by ":"),
// each with its links resolved; entries that do not resolve are dropped.
std::vector<std::string> logDirsFromEnvironment();

// Lexical cleaning of a "/"-separated path, without touching the file
// system: runs of "/" become one, "." elements go, each ".." goes together
// with the element before it, ".." at the start of a rooted path goes, a
// trailing "/" goes (a root stays "/"). The empty path becomes ".".
std::string cleanPath(std::string_view path);

// The excerpt of the file at `logPath` (cleaned with cleanPath). The file's
// pieces are the texts between line feeds (a file ending in a line feed ends
// with an empty piece; a carriage return stays part of its piece). The window
// is the last `tailLines` pieces (0 or negative: 120). With an empty
// `pattern`, or one that RE2 does not compile (Perl-like syntax,
// case-sensitive, unanchored search per piece), or when no piece of the
// window matches, the excerpt is the whole window; otherwise it is the
// matching pieces. Either way the pieces are joined by line feeds and white
// space is removed from both ends of the result. Never logs, never fails.
//
// Only the last kLogReadLimit bytes are read: when the window reaches
// further back, it is cut there (its first piece may be cut inside) and,
// when its first remaining piece is part of the excerpt, the excerpt begins
// with kCutMarker (the pattern sees the piece without the marker).
//
// The file is read only when it is a regular file whose resolved path lies
// outside /proc, /sys and /dev, and either inside one of
// `access.allowedDirs` or readable by `access.reader` by its mode bits: the
// file's owner, group and mode (taken from the opened file) must let that
// user read it and every directory above it must let that user search it;
// a file with an access control list is not read. When the reader is root
// or unknown, only the "others" bits count. A refused file is an unreadable
// one: the empty text, and `refusal` (when given) says why; it is left
// untouched when the file was read.
std::string buildLogExcerpt(const std::string& logPath, int64_t tailLines, const std::string& pattern,
                            const LogAccess& access, std::string* refusal = nullptr);

// The same for an unknown reader and no allowed directories.
std::string buildLogExcerpt(const std::string& logPath, int64_t tailLines, const std::string& pattern);

}  // namespace java
