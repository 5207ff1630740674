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
// only, 1 to kMaxPid): it becomes an argument of `jcmd` and `jstat`, where
// a leading "-" would make it an option of the tool and 0 would address
// every JVM on the host.
//
// Before anything runs, a configured "jcmdPath"/"jstatPath" that exists must
// pass checkToolPath (else "JAVA_CONFIG_INVALID", "<setting> 指向的程序不是
// <tool>" or "<setting> 指向的程序不属于 root 或可被其他用户写入"). Tools
// attach only to a HotSpot JVM (checkJvm; in command mode the first
// qualifying line whose process is one, else the first qualifying line with
// no tool run). Only jstat's output options and read-only jcmd commands
// (widened by MONITORING_JAVA_JCMD_ALLOW) run; every entry not run gets a
// text starting "not run: " under its key. The log is read for the
// process's user (readProcessUser) with the directories of
// MONITORING_JAVA_LOG_DIRS allowed.
jobs::ResultPayload executeJavaJob(const jobs::Job& job);

// The same with explicit run bounds.
jobs::ResultPayload executeJavaJobWith(const jobs::Job& job, const JavaProbeOptions& options);

}  // namespace java
