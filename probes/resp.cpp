#include "probes/resp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace probes {

namespace {

// Read size while the end of the reply is unknown.
constexpr size_t kLineReadSize = 4096;
// Largest piece of a bulk payload read from the connection at once.
constexpr size_t kPieceSize = 1 << 20;

}  // namespace

std::string respCommand(const std::vector<std::string>& parts) {
  std::string out = "*" + std::to_string(parts.size()) + "\r\n";
  for (const std::string& part : parts) {
    out += "$";
    out += std::to_string(part.size());
    out += "\r\n";
    out += part;
    out += "\r\n";
  }
  return out;
}

void RespReplyParser::feed(std::string_view bytes) { buf_.append(bytes); }

std::span<char> RespReplyParser::prepare(size_t n) {
  buf_.resize(buf_.size() - prepared_ + n);
  prepared_ = n;
  return std::span<char>(buf_.data() + buf_.size() - n, n);
}

void RespReplyParser::commit(size_t k) {
  buf_.resize(buf_.size() - prepared_ + std::min(k, prepared_));
  prepared_ = 0;
}

base::Result<std::optional<RespReply>> RespReplyParser::failWith(std::string message) {
  error_ = base::Error{std::move(message)};
  return std::unexpected(*error_);
}

void RespReplyParser::consume(size_t n) {
  buf_.erase(0, n);
  scanned_ = 0;
  missing_ = 0;
}

base::Result<std::optional<RespReply>> RespReplyParser::next() {
  if (error_) return std::unexpected(*error_);
  missing_ = 0;
  const std::string_view bytes = buf_;
  if (bytes.empty()) return std::nullopt;

  // The line after the marker, up to and including its LF.
  const size_t from = std::max<size_t>(1, scanned_);
  const void* lf = from < bytes.size() ? std::memchr(bytes.data() + from, '\n', bytes.size() - from) : nullptr;
  if (lf == nullptr) {
    scanned_ = bytes.size();
    if (bytes.size() - 1 > limit_) {
      return failWith("reply line exceeds the limit of " + std::to_string(limit_) + " bytes");
    }
    return std::nullopt;
  }
  const size_t lineEnd = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data()) + 1;
  if (lineEnd - 1 > limit_) {
    return failWith("reply line exceeds the limit of " + std::to_string(limit_) + " bytes");
  }
  const std::string_view text = base::trimSpace(bytes.substr(1, lineEnd - 1));
  if (bytes[0] != '$') {
    RespReply reply{std::string(text), lineEnd};
    consume(lineEnd);
    return reply;
  }

  const std::optional<int64_t> size = base::parseDecimalInt64(text);
  if (!size || *size < 0) return failWith("invalid bulk string size");
  if (static_cast<uint64_t>(*size) > limit_) {
    return failWith("bulk string size " + std::to_string(*size) + " exceeds the limit of " + std::to_string(limit_) +
                    " bytes");
  }
  // The payload and the CR LF that ends it, which is not inspected.
  const size_t payload = static_cast<size_t>(*size);
  const size_t total = lineEnd + payload + 2;
  if (bytes.size() < total) {
    missing_ = total - bytes.size();
    return std::nullopt;
  }
  RespReply reply{"", total};
  if (total == buf_.size() && prepared_ == 0) {
    // The usual case: the reply is all there is, so its bytes move out
    // instead of being copied.
    reply.text = std::move(buf_);
    buf_.clear();
    reply.text.erase(0, lineEnd);
    reply.text.resize(payload);
    consume(0);
  } else {
    reply.text.assign(bytes.substr(lineEnd, payload));
    consume(total);
  }
  return reply;
}

base::Result<std::string> readRedisReply(Connection& conn, size_t limit) {
  RespReplyParser parser(limit);
  while (true) {
    auto reply = parser.next();
    if (!reply) return std::unexpected(reply.error());
    if (*reply) return std::move((*reply)->text);
    const size_t want = parser.missing() > 0 ? std::min(parser.missing(), kPieceSize) : kLineReadSize;
    auto got = conn.readSome(parser.prepare(want));
    parser.commit(got ? *got : 0);
    if (!got) return std::unexpected(got.error());
  }
}

}  // namespace probes
