#pragma once

#include <string>

namespace base {

// The host's name as the operating system gives it, asked anew on every call;
// "unknown" when the system reports a failure.
std::string hostname();

}  // namespace base
