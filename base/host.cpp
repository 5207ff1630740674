#include "base/host.h"

#include <climits>
#include <cstring>

#include <unistd.h>

namespace base {

std::string hostname() {
  char buf[HOST_NAME_MAX + 1];
  if (gethostname(buf, sizeof buf) != 0) return "unknown";
  buf[sizeof buf - 1] = '\0';
  return std::string(buf, strnlen(buf, sizeof buf));
}

}  // namespace base
