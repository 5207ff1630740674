/*
 * Temporarily edits the hosts line of /etc/nsswitch.conf under an exclusive flock held for the
 * object's life. The constructor first restores any copy a killed run left behind and computes the
 * edited text with withModule(). It writes the original to kSavedPath and the edit to kNewPath,
 * installs signal handlers, and only then renames the edit over the file. restore() and
 * restoreAndRaise() both rename the saved copy back over kPath.
 */
#include "tests/support/nsswitch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tests/support/support.h"

namespace testsupport {
namespace {

constexpr const char* kLockPath = "/tmp/host-agent-nsswitch.lock";
constexpr const char* kNewPath = "/etc/nsswitch.conf.host-agent-test-new";
// These are the signals whose arrival puts the file back. previous_ holds the earlier handler for
// each, in the same order.
constexpr int kSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Puts the saved copy back and ends the process by the signal it got, as
// it would have ended without the handler. Only async-signal-safe calls.
void restoreAndRaise(int sig) {
  ::rename(ScopedNsswitchHosts::kSavedPath, ScopedNsswitchHosts::kPath);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Writes `content` to `path` with `st`'s mode and owner, flushed to disk.
bool writeLike(const char* path, const std::string& content, const struct stat& st) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (fd < 0) return false;
  // The mode given to open is filtered by the umask, so fchmod sets the exact mode. fchown copies
  // the original's owner and group.
  bool ok = ::fchmod(fd, st.st_mode & 07777) == 0 && ::fchown(fd, st.st_uid, st.st_gid) == 0;
  size_t done = 0;
  while (ok && done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) ok = false;
    else done += static_cast<size_t>(n);
  }
  // The data is flushed to disk before the caller renames the file into place.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The file with `module` added to its hosts line; unchanged when it is
// there already.
std::string withModule(const std::string& text, const std::string& module) {
  std::istringstream in(text);
  std::string out;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!first) out += '\n';
    first = false;
    // With module "myhostname", "hosts: files dns" becomes "hosts: files myhostname dns", and
    // "hosts: dns" becomes "hosts: myhostname dns".
    if (line.rfind("hosts:", 0) == 0 && (" " + line.substr(6) + " ").find(" " + module + " ") == std::string::npos) {
      const size_t files = line.find(" files");
      if (files != std::string::npos) {
        line.insert(files + 6, " " + module);
      } else {
        const size_t start = line.find_first_not_of(" \t", 6);
        line.insert(start == std::string::npos ? line.size() : start, module + " ");
      }
    }
    out += line;
  }
  // getline drops the final newline, so it is added back to keep the rest of the file byte for
  // byte the same.
  if (!text.empty() && text.back() == '\n') out += '\n';
  return out;
}

}  // namespace

ScopedNsswitchHosts::ScopedNsswitchHosts(const std::string& module) {
  // The lock stays held until the destructor closes lockFd_, even when the file is left unchanged.
  lockFd_ = ::open(kLockPath, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd_ < 0 || ::flock(lockFd_, LOCK_EX) != 0) {
    why_ = std::string("cannot lock ") + kLockPath + ": " + std::strerror(errno);
    return;
  }
  // A run killed while it had the file changed left the original beside it.
  struct stat st {};
  if (::stat(kSavedPath, &st) == 0 && ::rename(kSavedPath, kPath) != 0) {
    why_ = std::string("cannot restore ") + kPath + ": " + std::strerror(errno);
    return;
  }
  if (::stat(kPath, &st) != 0) {
    why_ = std::string("cannot read ") + kPath + ": " + std::strerror(errno);
    return;
  }
  const std::string original = readFile(kPath);
  const std::string edited = withModule(original, module);
  // There is nothing to change, so changed_ stays false and the destructor restores nothing.
  if (edited == original) return;
  if (::access(kPath, W_OK) != 0 || !writeLike(kSavedPath, original, st) || !writeLike(kNewPath, edited, st)) {
    why_ = std::string("cannot change ") + kPath + " (root needed): " + std::strerror(errno);
    ::unlink(kSavedPath);
    ::unlink(kNewPath);
    return;
  }
  // The handlers go in before the rename, so an interrupt any time after the file is changed
  // restores it.
  struct sigaction onSignal {};
  onSignal.sa_handler = restoreAndRaise;
  sigemptyset(&onSignal.sa_mask);
  for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &onSignal, &previous_[i]);
  // rename replaces the file in one step, so readers see either the old text or the new one.
  if (::rename(kNewPath, kPath) != 0) {
    why_ = std::string("cannot change ") + kPath + ": " + std::strerror(errno);
    restore();
    return;
  }
  changed_ = true;
}

ScopedNsswitchHosts::~ScopedNsswitchHosts() {
  if (changed_) restore();
  if (lockFd_ >= 0) ::close(lockFd_);
}

void ScopedNsswitchHosts::restore() {
  ::rename(kSavedPath, kPath);
  for (int i = 0; i < 4; ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  changed_ = false;
}

}  // namespace testsupport
