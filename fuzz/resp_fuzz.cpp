// The RESP reply reader on arbitrary bytes, checked against a plain reading
// of the reply grammar: a marker byte, a line up to LF, and for "$" a
// payload of the announced size followed by two bytes.
//
// The first two bytes choose the limit (small limits reach the limit
// checks); the rest is what the server sends before it closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What fits in the socket buffer at once; the fuzzer's inputs are smaller.
  if (size < 2 || size > 100000) return 0;
  const size_t limit = (size_t{data[0]} << 8 | data[1]) + 1;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  base::UniqueFd peer(fds[1]);
  probes::Connection conn(base::UniqueFd(fds[0]), "local", "remote");
  size_t sent = 0;
  while (sent < in.size()) {
    const ssize_t n = ::send(peer.get(), in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(peer.get(), SHUT_WR);

  auto got = probes::readRedisReply(conn, limit);
  const Outcome want = reference(in, limit);
  const std::string gotText = got ? *got : got.error().message;
  if (got.has_value() != want.ok)
    fuzzref::mismatch(got ? "reply read, reference fails" : "reply failed, reference reads", gotText, want.text);
  fuzzref::expectEqual("reply", gotText, want.text);
  return 0;
}
