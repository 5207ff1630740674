#include "agent/notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace agent {

void notifyReady() { ::sd_notify(0, "READY=1"); }

void notifyStatus(std::string_view text) {
  std::string message = "STATUS=";
  message.append(text);
  ::sd_notify(0, message.c_str());
}

void notifyStopping() { ::sd_notify(0, "STOPPING=1"); }

}  // namespace agent
