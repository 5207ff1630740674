// Timings for host-agentctl run-job --timings.
#pragma once

#include <chrono>
#include <string>

#include "jobs/job.h"

namespace agent {

// While it lives, collects what the HTTP client and the TCP connect facility
// report about each request and connection of the jobs run on this thread.
// Only one may live at a time.
class TimingRecorder {
 public:
  TimingRecorder();
  ~TimingRecorder();
  TimingRecorder(const TimingRecorder&) = delete;
  TimingRecorder& operator=(const TimingRecorder&) = delete;

  // The collected timings as text lines, ending with the job's total.
  std::string report(const jobs::Job& job, std::chrono::nanoseconds total) const;
};

}  // namespace agent
