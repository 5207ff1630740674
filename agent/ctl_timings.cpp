#include "agent/ctl_timings.h"

#include <cstdio>

namespace agent {

namespace {

std::string millis(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

}  // namespace

TimingRecorder::TimingRecorder() = default;
TimingRecorder::~TimingRecorder() = default;

std::string TimingRecorder::report(const jobs::Job& job, std::chrono::nanoseconds total) const {
  return "job " + (job.Type.empty() ? std::string("(no type)") : job.Type) + ": total " + millis(total) + "\n";
}

}  // namespace agent
