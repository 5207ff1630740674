// The INFO parser on arbitrary text, checked against a plain reading of the
// INFO format: "name:value" lines, trimmed, "#" headings and lines without
// ":" skipped, decimal integers as numbers, the last of a repeated name;
// and what the Redis probe keeps of it, against the same reading.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz/reference.h"
#include "probes/redis_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t limit = data[0] % 8;
  const std::string_view info(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::map<std::string, base::Json> want;
  for (std::string_view line : fuzzref::split(info, '\n')) {
    line = fuzzref::trim(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view value = line.substr(colon + 1);
    int64_t n = 0;
    want[std::string(line.substr(0, colon))] =
        fuzzref::parseInt64(value, n) ? base::Json(n) : base::Json(std::string(value));
  }
  base::Json wantJson = base::Json::object();
  for (auto& [k, v] : want) wantJson[k] = v;

  const base::Json got = probes::parseRedisInfo(info);
  if (got != wantJson)
    fuzzref::mismatch("INFO fields", got.dump(-1, ' ', false, base::Json::error_handler_t::replace),
                      wantJson.dump(-1, ' ', false, base::Json::error_handler_t::replace));

  base::Json wantTrimmed = base::Json::object();
  for (auto& [k, v] : want) {
    if (wantTrimmed.size() == limit) break;
    wantTrimmed[k] = v;
  }
  const base::Json trimmed = probes::trimMap(got, limit);
  if (trimmed != wantTrimmed)
    fuzzref::mismatch("trimmed INFO fields", trimmed.dump(-1, ' ', false, base::Json::error_handler_t::replace),
                      wantTrimmed.dump(-1, ' ', false, base::Json::error_handler_t::replace));

  // What the probe keeps: the same preview, and the named fields as read.
  constexpr std::string_view kNames[] = {"role", "a", "used_memory"};
  const probes::RedisInfoKept kept = probes::keepRedisInfo(info, kNames, limit);
  if (kept.preview != wantTrimmed)
    fuzzref::mismatch("kept INFO preview", kept.preview.dump(-1, ' ', false, base::Json::error_handler_t::replace),
                      wantTrimmed.dump(-1, ' ', false, base::Json::error_handler_t::replace));
  base::Json wantNamed = base::Json::object();
  for (std::string_view name : kNames) {
    if (const auto it = want.find(std::string(name)); it != want.end()) wantNamed[std::string(name)] = it->second;
  }
  if (kept.named != wantNamed)
    fuzzref::mismatch("kept INFO fields", kept.named.dump(-1, ' ', false, base::Json::error_handler_t::replace),
                      wantNamed.dump(-1, ' ', false, base::Json::error_handler_t::replace));
  return 0;
}
