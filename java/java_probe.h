// The probe for jobs of type "java-app": finds a Java process on this host
// (by a keyword in the process list, or by a configured pid), runs `jcmd`
// and `jstat` against it and attaches an excerpt of its log.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "jobs/job.h"
#include "java/command_runner.h"

namespace java {

struct JavaProbeOptions {
  // Bounds of each program run (`ps`, every `jcmd` and `jstat` run).
  RunLimits runLimits;
  // Told why the log file was not read (refused or unreadable), for an
  // operator's tool; the result itself only shows no excerpt.
  std::function<void(const std::string&)> logRefused;
};

// Fails only when "processMatchValue" is missing or unusable
// ("JAVA_CONFIG_INVALID"), when `ps` fails ("PROCESS_DISCOVERY_FAILED") or
// when no line of its list qualifies ("JAVA_PROCESS_NOT_FOUND"). Once the
// process is identified the result is "success", whatever the diagnostic
// programs and the log file yield; their texts (or error texts) are stored
// in the details.
//
// In pid mode the match value must be a positive decimal process id (digits
// only, not all zeros): it becomes an argument of `jcmd` and `jstat`, where
// a leading "-" would make it an option of the tool and 0 would address
// every JVM on the host.
jobs::ResultPayload executeJavaJob(const jobs::Job& job);

// The same with explicit run bounds.
jobs::ResultPayload executeJavaJobWith(const jobs::Job& job, const JavaProbeOptions& options);

}  // namespace java
