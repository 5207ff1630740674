/*
 * Formats the timings that the HTTP client, the TCP dialer and the probe steps report while a
 * TimingRecorder lives. Each event is appended to lines_ as text, in arrival order. The
 * constructor registers three scoped observers whose callbacks append to lines_, and report() adds
 * the job's total as the last line.
 */
#include "agent/ctl_timings.h"

#include <cstdio>

namespace agent {

namespace {

std::string millis(std::chrono::nanoseconds d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f ms", std::chrono::duration<double, std::milli>(d).count());
  return buf;
}

std::string expiryText(const base::HopTimings& hop, std::chrono::system_clock::time_point now) {
  std::string text = "expires " + (hop.certExpiry.empty() ? std::string("(unknown)") : hop.certExpiry);
  if (!hop.certNotAfter) return text;
  // Rounds down to whole days: 36 hours left gives 1 day, and 1 hour past expiry floors to -1,
  // shown as "expired 1 day ago".
  const auto left = std::chrono::floor<std::chrono::days>(*hop.certNotAfter - now).count();
  if (left >= 0) return text + " (in " + std::to_string(left) + (left == 1 ? " day)" : " days)");
  const auto ago = -left;
  return text + " (expired " + std::to_string(ago) + (ago == 1 ? " day ago)" : " days ago)");
}

std::string dialText(const probes::DialTimings& dial) {
  // On error, the error text stands where the remote address would be.
  std::string line = "dial " + dial.address + " -> " + (dial.error.empty() ? dial.remote : "error: " + dial.error);
  line += ": lookup " + millis(dial.lookup) + ", connect " + millis(dial.connect) + ", " +
          std::to_string(dial.attempts) + (dial.attempts == 1 ? " attempt" : " attempts");
  return line + "\n";
}

std::string stepText(const probes::StepTimings& step) {
  std::string line = "step " + step.name + ": " + millis(step.took);
  if (!step.error.empty()) line += ", error: " + step.error;
  return line + "\n";
}

}  // namespace

std::string TimingRecorder::hopText(const base::HopTimings& hop, std::chrono::system_clock::time_point now) {
  std::string text = hop.method + " " + hop.url + " -> ";
  if (!hop.error.empty()) {
    text += "error: " + hop.error + "\n";
  } else {
    text += std::to_string(hop.status) + (hop.reusedConnection ? ", reused connection\n" : ", new connection\n");
  }
  text += "  name lookup " + millis(hop.nameLookup) + ", connect " + millis(hop.connect) + ", TLS handshake " +
          millis(hop.tlsHandshake) + ", first byte " + millis(hop.firstByte) + ", total " + millis(hop.total) + "\n";
  if (!hop.tlsProtocol.empty()) {
    text += "  " + hop.tlsProtocol;
    // Certificate details are shown only when a TLS protocol is known and at least one certificate
    // field is set.
    if (!hop.certSubject.empty() || !hop.certIssuer.empty() || !hop.certExpiry.empty()) {
      text += "; subject " + hop.certSubject + "; issuer " + hop.certIssuer + "; " + expiryText(hop, now);
    }
    text += "\n";
  }
  return text;
}

// The callbacks capture this. lines_ is declared before the observers, so it is built first and
// destroyed after them.
TimingRecorder::TimingRecorder()
    : hops_([this](const base::HopTimings& hop) { lines_ += hopText(hop, std::chrono::system_clock::now()); }),
      dials_([this](const probes::DialTimings& dial) { lines_ += dialText(dial); }),
      steps_([this](const probes::StepTimings& step) { lines_ += stepText(step); }) {}

// A job with an empty type is reported as "(no type)".
std::string TimingRecorder::report(const jobs::Job& job, std::chrono::nanoseconds total) const {
  return lines_ + "job " + (job.Type.empty() ? std::string("(no type)") : job.Type) + ": total " + millis(total) +
         "\n";
}

}  // namespace agent
