// The parts of the Redis serialization protocol (RESP) that the Redis probe
// speaks: encoding a command and reading one reply.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"
#include "probes/net.h"

namespace probes {

// The largest bulk payload, and the longest reply line, that a reply may
// announce or send: the Redis server's own default limit for a bulk string
// (512 MiB). Anything larger fails the read instead of being held in memory.
inline constexpr size_t kMaxRedisReplyBytes = size_t{512} * 1024 * 1024;

// "*N\r\n" then "$LEN\r\nBYTES\r\n" per part; LEN counts bytes, nothing is
// escaped. respCommand({"PING"}) is "*1\r\n$4\r\nPING\r\n".
std::string respCommand(const std::vector<std::string>& parts);

// Reads one reply through a 4096-byte buffer of its own; bytes read beyond
// the reply are dropped with it. A bulk string ("$") gives its payload; a
// null, negative or unreadable size fails with "invalid bulk string size",
// one above `limit` with "bulk string size N exceeds the limit of L bytes".
// Every other marker ("+", "-", ":", "*", anything) gives the rest of its
// line with white space removed from both ends, without error: "-ERR x"
// comes back as "ERR x", an array only as its element count. A line longer
// than `limit` fails with "reply line exceeds the limit of L bytes".
// Connection errors (end of stream, deadline) come back unchanged.
[[nodiscard]] base::Result<std::string> readRedisReply(Connection& conn, size_t limit = kMaxRedisReplyBytes);

}  // namespace probes
