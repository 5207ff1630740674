#include "probes/resp.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "base/text.h"

namespace probes {

namespace {

// Largest piece of a bulk payload read from the connection at once.
constexpr size_t kPieceSize = 1 << 20;

// A read buffer of 4096 bytes in front of a connection, made per reply.
class BufferedReader {
 public:
  explicit BufferedReader(Connection& conn) : conn_(conn) {}

  base::Result<char> readByte() {
    if (pos_ == end_) {
      if (auto st = fill(); !st) return std::unexpected(st.error());
    }
    return buf_[pos_++];
  }

  // Up to and including the next LF; fails when the stream ends first or
  // the line grows beyond `limit` bytes.
  base::Result<std::string> readLine(size_t limit) {
    std::string line;
    while (true) {
      if (pos_ == end_) {
        if (auto st = fill(); !st) return std::unexpected(st.error());
      }
      const char* start = buf_.data() + pos_;
      const void* lf = std::memchr(start, '\n', end_ - pos_);
      const size_t take = lf != nullptr ? static_cast<const char*>(lf) - start + 1 : end_ - pos_;
      if (line.size() + take > limit) {
        return base::fail("reply line exceeds the limit of " + std::to_string(limit) + " bytes");
      }
      line.append(start, take);
      pos_ += take;
      if (lf != nullptr) return line;
    }
  }

  // Appends exactly `n` bytes to `out`: what is buffered first, the rest
  // straight from the connection. `out` grows with the bytes that actually
  // arrive, so an announced size costs no memory until it is sent.
  base::Status readFull(std::string& out, size_t n) {
    const size_t buffered = std::min(n, end_ - pos_);
    out.append(buf_.data() + pos_, buffered);
    pos_ += buffered;
    size_t done = buffered;
    while (done < n) {
      const size_t before = out.size();
      const size_t piece = std::min(n - done, kPieceSize);
      out.resize(before + piece);
      auto got = conn_.readSome(std::span<char>(out.data() + before, piece));
      if (!got) return std::unexpected(got.error());
      out.resize(before + *got);
      done += *got;
    }
    return {};
  }

 private:
  base::Status fill() {
    auto n = conn_.readSome(buf_);
    if (!n) return std::unexpected(n.error());
    pos_ = 0;
    end_ = *n;
    return {};
  }

  Connection& conn_;
  std::array<char, 4096> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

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

base::Result<std::string> readRedisReply(Connection& conn, size_t limit) {
  BufferedReader reader(conn);
  auto marker = reader.readByte();
  if (!marker) return std::unexpected(marker.error());
  auto line = reader.readLine(limit);
  if (!line) return std::unexpected(line.error());
  const std::string_view text = base::trimSpace(*line);
  if (*marker != '$') return std::string(text);

  const std::optional<int64_t> size = base::parseDecimalInt64(text);
  if (!size || *size < 0) return base::fail("invalid bulk string size");
  if (static_cast<uint64_t>(*size) > limit) {
    return base::fail("bulk string size " + std::to_string(*size) + " exceeds the limit of " + std::to_string(limit) +
                      " bytes");
  }
  // The payload and the CR LF that ends it, which is not inspected.
  std::string payload;
  if (auto st = reader.readFull(payload, static_cast<size_t>(*size) + 2); !st) return std::unexpected(st.error());
  payload.resize(static_cast<size_t>(*size));
  return payload;
}

}  // namespace probes
