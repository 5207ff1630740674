// host-agentctl check-config: the settings the agent would start with, where
// each came from, and what in the settings file a person rarely means.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/ctl.h"

namespace agent {

// Loads the settings exactly as the agent does (the settings file in the
// working directory seeds the environment, then the environment decides)
// and reports on stdout which file was read (or where none was found), each
// setting with its source ("environment", "file line N", "default"), the
// token only as its length, and "the agent would start". Warnings go to
// stderr as "warning: ..." lines and change no exit status. When the key or
// the token is missing, stderr gets the agent's own line "load config
// failed: ..." and the status is kExitWouldStop. With `connect`, one
// heartbeat follows (never a claim): its switches and interval on stdout,
// or "heartbeat failed: <text>" on stderr and kExitUnreachable.
int checkConfigCommand(bool connect, CtlStreams& io);

// Warnings about the lines of a settings file that the reader takes
// literally but a person rarely means: a value in quotes, "export NAME=",
// a "#" that starts the value or follows a blank in it, a MONITORING_ name
// the agent does not know. `file` names the file in the texts.
std::vector<std::string> settingsFileWarnings(const EnvFileReport& report, std::string_view file);

// A warning when `apiBase` (as the agent uses it) cannot carry a request or
// sends the token in the clear to a host that is not this one (http:// to
// anything but localhost, 127.0.0.0/8 or ::1); empty otherwise.
std::string baseURLWarning(const std::string& apiBase);

}  // namespace agent
