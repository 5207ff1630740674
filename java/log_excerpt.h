// The excerpt of an application's log that goes with a Java check result:
// the end of the file, narrowed to the lines that match a keyword
// expression when any do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace java {

inline constexpr int64_t kDefaultTailLines = 120;

// The first backward read from the end of a log takes this many bytes; each
// further read doubles, up to kMaxBackwardReadChunk.
inline constexpr size_t kBackwardReadChunk = 64 * 1024;
inline constexpr size_t kMaxBackwardReadChunk = 8 * 1024 * 1024;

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
// space is removed from both ends of the result. An unreadable file (missing,
// a directory, no permission) gives the empty text. Never logs, never fails.
//
// A regular file is read backwards from its end, only as far as the window
// reaches, so the cost follows the window's size and not the file's.
std::string buildLogExcerpt(const std::string& logPath, int64_t tailLines, const std::string& pattern);

}  // namespace java
