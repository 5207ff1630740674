#include "agent/notify.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace agent {

namespace {

using SdNotify = int (*)(int unsetEnvironment, const char* state);

// libsystemd's sd_notify, loaded on first use and only when the service
// manager names a notification socket: an agent started any other way
// never maps libsystemd and the libraries it pulls in (about 0.9 MB of
// resident memory). The library stays loaded until the process ends.
SdNotify sdNotify() {
  static const SdNotify fn = []() -> SdNotify {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return nullptr;
    void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    return reinterpret_cast<SdNotify>(::dlsym(lib, "sd_notify"));
  }();
  return fn;
}

void send(const char* state) {
  if (const SdNotify fn = sdNotify(); fn != nullptr) fn(0, state);
}

}  // namespace

void notifyReady() { send("READY=1"); }

void notifyStatus(std::string_view text) {
  std::string message = "STATUS=";
  message.append(text);
  send(message.c_str());
}

void notifyStopping() { send("STOPPING=1"); }

}  // namespace agent
