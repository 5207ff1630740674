// Timings for host-agentctl run-job --timings.
#pragma once

#include <chrono>
#include <string>

#include "base/http_client.h"
#include "jobs/job.h"
#include "probes/net.h"

namespace agent {

// While it lives, collects what the HTTP client, the TCP connect facility
// and the connection steps of the probes (Redis commands) report about the
// jobs run on this thread. Only one may live at a time.
class TimingRecorder {
 public:
  TimingRecorder();
  TimingRecorder(const TimingRecorder&) = delete;
  TimingRecorder& operator=(const TimingRecorder&) = delete;

  // The collected timings as text lines, ending with the job's total:
  //   GET https://127.0.0.1:8443/ -> 200, new connection   (or "-> error: TEXT")
  //     name lookup 0.010 ms, connect 0.080 ms, TLS handshake 2.100 ms, first byte 0.300 ms, total 2.500 ms
  //     TLSv1.3; subject CN=localhost; issuer CN=Test CA; expires Jan  1 00:00:00 2030 GMT (in 1113 days)
  //   dial 127.0.0.1:6379 -> 127.0.0.1:6379: lookup 0.000 ms, connect 0.050 ms, 1 attempt
  //   step PING: 0.080 ms
  //   job redis: total 1.200 ms
  std::string report(const jobs::Job& job, std::chrono::nanoseconds total) const;

  // One hop as report() words it; `now` is when the days to expiry count from.
  static std::string hopText(const base::HopTimings& hop, std::chrono::system_clock::time_point now);

 private:
  std::string lines_;
  base::ScopedHopObserver hops_;
  probes::ScopedDialObserver dials_;
  probes::ScopedStepObserver steps_;
};

}  // namespace agent
