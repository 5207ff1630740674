// The parts of the Redis serialization protocol (RESP) that the Redis probe
// speaks: encoding a command, a parser that takes replies from bytes as they
// arrive, and reading one reply from a connection with it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "probes/net.h"

namespace probes {

// The largest bulk payload, and the longest reply line, that a reply may
// announce or send unless the reader is given a smaller bound: the Redis
// server's own default limit for a bulk string (512 MiB). Anything larger
// fails the read instead of being held in memory.
inline constexpr size_t kMaxRedisReplyBytes = size_t{512} * 1024 * 1024;

// "*N\r\n" then "$LEN\r\nBYTES\r\n" per part; LEN counts bytes, nothing is
// escaped. respCommand({"PING"}) is "*1\r\n$4\r\nPING\r\n".
std::string respCommand(const std::vector<std::string>& parts);

// One reply taken from the front of the bytes fed to a parser.
struct RespReply {
  // What readRedisReply gives for it (see there).
  std::string text;
  // How many bytes the reply took, marker to final LF or bulk end.
  size_t length = 0;
};

// Takes RESP replies from the front of the bytes fed to it; it does no I/O
// of its own. next() says whether the bytes so far hold a whole reply ("need
// more" until they do), gives it and keeps every byte after it for the next
// call, or fails for good once the front can never become a reply within
// `limit`:
//   "invalid bulk string size"                    a null, negative or unreadable "$" size
//   "bulk string size N exceeds the limit of L bytes"
//   "reply line exceeds the limit of L bytes"     a line (marker excluded, LF included) over L bytes
// Both limit errors come as soon as the bytes show them, before a payload
// or line is held whole. A failed parser keeps returning its error.
class RespReplyParser {
 public:
  explicit RespReplyParser(size_t limit = kMaxRedisReplyBytes) : limit_(limit) {}

  // Appends bytes that arrived.
  void feed(std::string_view bytes);

  // Room for up to `n` bytes at the end of what was fed, to read into
  // directly; commit(k) then keeps the first k of them (k <= n). Between the
  // two nothing else may be called.
  std::span<char> prepare(size_t n);
  void commit(size_t k);

  // The reply at the front, removed from the bytes held; std::nullopt while
  // the bytes so far end inside it; an error as above.
  [[nodiscard]] base::Result<std::optional<RespReply>> next();

  // Bytes fed and not yet taken by a reply.
  size_t buffered() const { return buf_.size() - prepared_; }

  // How many bytes are still missing from the reply at the front when that
  // is known (a bulk string whose size line has arrived); 0 otherwise. Set
  // by next().
  size_t missing() const { return missing_; }

 private:
  base::Result<std::optional<RespReply>> failWith(std::string message);
  void consume(size_t n);

  size_t limit_;
  std::string buf_;
  // Bytes at the end of buf_ handed out by prepare() and not yet committed.
  size_t prepared_ = 0;
  // Bytes after the marker already searched for LF without finding one.
  size_t scanned_ = 0;
  size_t missing_ = 0;
  std::optional<base::Error> error_;
};

// Reads one reply from `conn`, feeding a parser of its own (bound `limit`):
// at most 4096 bytes a read while the end of the reply is unknown, and no
// more than the announced rest of a bulk payload, up to 1 MiB a read. Bytes
// read beyond the reply are dropped with the parser. A bulk string ("$")
// gives its payload; a null, negative or unreadable size fails with
// "invalid bulk string size", one above `limit` with "bulk string size N
// exceeds the limit of L bytes". Every other marker ("+", "-", ":", "*",
// anything) gives the rest of its line with white space removed from both
// ends, without error: "-ERR x" comes back as "ERR x", an array only as its
// element count. A line longer than `limit` fails with "reply line exceeds
// the limit of L bytes". Connection errors (end of stream, deadline) come
// back unchanged.
[[nodiscard]] base::Result<std::string> readRedisReply(Connection& conn, size_t limit = kMaxRedisReplyBytes);

}  // namespace probes
