// Messages to the service manager over the notification socket that systemd
// names in NOTIFY_SOCKET. Without that variable nothing is sent; a message
// that cannot be sent is dropped without a word.
#pragma once

#include <string_view>

namespace agent {

// "READY=1": the settings are loaded and the loop is starting.
void notifyReady();

// "STATUS=<text>": a short line that `systemctl status` shows.
void notifyStatus(std::string_view text);

// "STOPPING=1": the loop has ended after a stop signal.
void notifyStopping();

}  // namespace agent
