// Picking the wanted Java process out of a process list, and choosing the
// first existing path among candidates.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace java {

// One process: its pid and its command line. Both empty when no process
// matched; a match always has a non-empty pid.
struct ProcessMatch {
  std::string pid;
  std::string commandLine;
};

// Scans the output of `ps -eo pid=,command=` line by line (a line ends at a
// line feed, a carriage return before it is dropped; lines may be of any
// length). A line qualifies when, with white space removed from its ends, it
// contains "java" and `keyword` (both case-sensitive, anywhere in the line)
// and has at least two white-space-separated fields. The first qualifying
// line gives the match: the pid is its first field, the command line the rest
// with white space removed from its ends (inner runs of white space kept).
// The pid is not checked to be a number. No qualifying line: two empty texts.
ProcessMatch findJavaProcess(std::string_view psOutput, std::string_view keyword);

// The same scan, but only a qualifying line whose match `accept` takes wins;
// the lines before it are passed over.
ProcessMatch findJavaProcessWhere(std::string_view psOutput, std::string_view keyword,
                                  const std::function<bool(const ProcessMatch&)>& accept);

// The largest process id the kernel can hand out.
inline constexpr int64_t kMaxPid = 4194304;

// True for a decimal process id: ASCII digits only, from 1 to kMaxPid
// (leading zeros allowed).
bool isProcessId(std::string_view pid);

// What the process table says of a process before a JDK tool attaches to
// it. The tools attach by sending SIGQUIT, which ends any process that is not
// a JVM, so only a HotSpot JVM (one whose memory map holds libjvm.so) is
// attached to.
enum class JvmCheck {
  kJvm,        // its /proc/PID/maps names a libjvm.so
  kNotJvm,     // it exists and maps no libjvm.so (a kernel thread, a zombie)
  kNoProcess,  // there is no process with that id
  kUnknown,    // not a valid pid, or its map cannot be read (no /proc, no
               // permission)
};
JvmCheck checkJvm(std::string_view pid);

// The file-system user and groups of a process, as the kernel checks file
// access for it.
struct ProcessUser {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
};

// From the text of /proc/PID/status: the file-system ids (the fourth field
// of "Uid:" and "Gid:") and the supplementary "Groups:". Nothing when a
// line is missing or malformed.
std::optional<ProcessUser> parseProcessUser(std::string_view status);

// parseProcessUser of /proc/PID/status; nothing when `pid` is no valid pid
// or the file cannot be read.
std::optional<ProcessUser> readProcessUser(std::string_view pid);

// Why a configured JDK tool may not be run.
enum class ToolRefusal {
  kNone,
  kWrongName,   // the configured name or the file it leads to is not `tool`
  kUntrusted,   // (agent running as root) the file is not root's, or group
                // or others may write it
};

// Checks the configured path `path` (white space already removed from its
// ends; it names an existing entry) of the JDK tool `tool` ("jcmd" or
// "jstat"). The file checked is the one a run would start: for a name
// without "/", the first executable entry of that name in PATH (when there is
// none, the run fails by itself and nothing is refused). Both the last
// element of `path` and that of the file after every link is resolved must
// be `tool`; with `asRoot`, the resolved file must belong to root and be
// writable by neither its group nor others.
ToolRefusal checkToolPath(const std::string& path, std::string_view tool, bool asRoot);

// The first candidate, with white space removed from its ends, that names an
// existing file-system entry (symbolic links followed, relative paths taken
// against the working directory); empty candidates are skipped. Any entry
// passes, a directory included. The empty text when none exists.
std::string firstExistingExecutable(const std::vector<std::string>& paths);

}  // namespace java
