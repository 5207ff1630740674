// Picking the wanted Java process out of a process list, and choosing the
// first existing path among candidates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The first candidate, with white space removed from its ends, that names an
// existing file-system entry (symbolic links followed, relative paths taken
// against the working directory); empty candidates are skipped. Any entry
// passes, a directory included. The empty text when none exists.
std::string firstExistingExecutable(const std::vector<std::string>& paths);

}  // namespace java
