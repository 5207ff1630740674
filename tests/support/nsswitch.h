// Changes the "hosts:" line of /etc/nsswitch.conf for the life of one object
// and puts the file back byte for byte afterwards, also when the test process
// is interrupted (SIGINT, SIGTERM, SIGHUP, SIGQUIT) while it lives. A process
// killed outright leaves a saved copy beside the file; the next object made
// restores it first. One object at a time across processes (a lock file
// under /tmp). Needs root; ok() is false, with the reason in why(), when the
// file cannot be changed.
//
//   testsupport::ScopedNsswitchHosts nss("myhostname");
//   if (!nss.ok()) GTEST_SKIP() << nss.why();
//   // probe.localhost now resolves through libnss-myhostname
#pragma once

#include <signal.h>

#include <string>

namespace testsupport {

class ScopedNsswitchHosts {
 public:
  static constexpr const char* kPath = "/etc/nsswitch.conf";
  static constexpr const char* kSavedPath = "/etc/nsswitch.conf.host-agent-test-saved";

  // Makes sure `module` is on the hosts line, right after "files" (or first
  // when "files" is not there). Nothing is changed when it is there already.
  explicit ScopedNsswitchHosts(const std::string& module);
  ~ScopedNsswitchHosts();
  ScopedNsswitchHosts(const ScopedNsswitchHosts&) = delete;
  ScopedNsswitchHosts& operator=(const ScopedNsswitchHosts&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // The file was changed (and will be put back).
  bool changed() const { return changed_; }

 private:
  void restore();

  int lockFd_ = -1;
  bool changed_ = false;
  std::string why_;
  struct sigaction previous_[4] = {};
};

}  // namespace testsupport
