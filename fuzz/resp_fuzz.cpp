// The RESP reply parser on arbitrary bytes, checked against a plain reading
// of the reply grammar: a marker byte, a line up to LF, and for "$" a
// payload of the announced size followed by two bytes.
//
// The first two bytes choose the limit (small limits reach the limit
// checks), the third how the rest is cut into pieces; the rest is what the
// server sends before it closes. The byte-fed parser takes the pieces one
// by one (through feed() and through prepare()/commit()) and must give the
// same replies, lengths and final state as the reference; readRedisReply
// reads the first reply from a socket that carries the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "fuzz/reference.h"
#include "probes/net.h"
#include "probes/resp.h"

namespace {

constexpr const char* kEof = "read tcp local->remote: EOF";

struct Outcome {
  bool ok;
  std::string text;  // the reply or the error text
};

Outcome reference(std::string_view in, size_t limit) {
  if (in.empty()) return {false, kEof};
  const char marker = in[0];
  const std::string_view rest = in.substr(1);
  const size_t lf = rest.find('\n');
  const size_t lineLen = lf == std::string_view::npos ? rest.size() : lf + 1;
  if (lineLen > limit) return {false, "reply line exceeds the limit of " + std::to_string(limit) + " bytes"};
  if (lf == std::string_view::npos) return {false, kEof};
  const std::string_view text = fuzzref::trim(rest.substr(0, lineLen));
  if (marker != '$') return {true, std::string(text)};
  int64_t size = 0;
  if (!fuzzref::parseInt64(text, size) || size < 0) return {false, "invalid bulk string size"};
  if (static_cast<uint64_t>(size) > limit) {
    return {false,
            "bulk string size " + std::to_string(size) + " exceeds the limit of " + std::to_string(limit) + " bytes"};
  }
  const std::string_view after = rest.substr(lineLen);
  if (after.size() < static_cast<size_t>(size) + 2) return {false, kEof};
  return {true, std::string(after.substr(0, static_cast<size_t>(size)))};
}

// The replies at the front of `in` one after another, as (text, length),
// then the state the rest leaves: nothing ("need more") or an error text.
struct Sequence {
  std::vector<std::pair<std::string, size_t>> replies;
  std::optional<std::string> error;
};

Sequence referenceSequence(std::string_view in, size_t limit) {
  Sequence out;
  while (!in.empty()) {
    const Outcome one = reference(in, limit);
    if (!one.ok) {
      if (one.text != kEof) out.error = one.text;
      return out;
    }
    // The reply's length: its line, and for "$" the payload and two bytes.
    const size_t lineLen = in.find('\n', 1) + 1;  // the marker may itself be a LF
    const size_t length = in[0] == '$' ? lineLen + one.text.size() + 2 : lineLen;
    out.replies.emplace_back(one.text, length);
    in.remove_prefix(length);
  }
  return out;
}

void checkParser(std::string_view in, size_t limit, uint8_t cut) {
  const Sequence want = referenceSequence(in, limit);
  probes::RespReplyParser parser(limit);
  size_t got = 0;
  std::optional<std::string> error;
  uint32_t state = cut * 2654435761u + 1;
  size_t fed = 0;
  while (true) {
    auto next = parser.next();
    if (!next) {
      if (error && *error != next.error().message)
        fuzzref::mismatch("parser error changed", next.error().message, *error);
      error = next.error().message;
      if (fed == in.size()) break;
    } else if (*next) {
      if (got >= want.replies.size()) fuzzref::mismatch("parser gave a reply the reference has not", (*next)->text, "");
      fuzzref::expectEqual("parser reply", (*next)->text, want.replies[got].first);
      if ((*next)->length != want.replies[got].second) {
        fuzzref::mismatch("parser reply length", std::to_string((*next)->length),
                          std::to_string(want.replies[got].second));
      }
      ++got;
      continue;
    } else if (fed == in.size()) {
      break;
    }
    if (fed == in.size()) break;
    state = state * 1103515245u + 12345u;
    const size_t piece = std::min<size_t>(in.size() - fed, 1 + (state >> 16) % (cut % 4 == 0 ? 3 : 300));
    if (state & 0x100) {
      parser.feed(in.substr(fed, piece));
    } else {
      std::span<char> room = parser.prepare(piece + 5);
      std::memcpy(room.data(), in.data() + fed, piece);
      parser.commit(piece);
    }
    fed += piece;
  }
  if (got != want.replies.size()) {
    fuzzref::mismatch("parser gave fewer replies", std::to_string(got), std::to_string(want.replies.size()));
  }
  fuzzref::expectEqual("parser end state", error.value_or("<need more>"), want.error.value_or("<need more>"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What fits in the socket buffer at once; the fuzzer's inputs are smaller.
  if (size < 3 || size > 100000) return 0;
  const size_t limit = (size_t{data[0]} << 8 | data[1]) + 1;
  const std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);
  checkParser(in, limit, data[2]);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  base::UniqueFd peer(fds[1]);
  probes::Connection conn(base::UniqueFd(fds[0]), probes::SocketAddress{});
  size_t sent = 0;
  while (sent < in.size()) {
    const ssize_t n = ::send(peer.get(), in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(peer.get(), SHUT_WR);

  auto got = probes::readRedisReply(conn, limit);
  const Outcome want = reference(in, limit);
  std::string gotText = got ? *got : got.error().message;
  // A socket pair has no TCP addresses; the reference names them
  // "local->remote".
  if (!got && gotText.rfind("read tcp ", 0) == 0) {
    const size_t colon = gotText.find(": ", 9);
    if (colon != std::string::npos) gotText = "read tcp local->remote" + gotText.substr(colon);
  }
  if (got.has_value() != want.ok)
    fuzzref::mismatch(got ? "reply read, reference fails" : "reply failed, reference reads", gotText, want.text);
  fuzzref::expectEqual("reply", gotText, want.text);
  return 0;
}
