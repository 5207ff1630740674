// Process-wide state a test changes for a while and puts back: environment
// variables and the working directory.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace testsupport {

// Sets or removes environment variables for the life of one object and puts
// the earlier values back afterwards, the last change undone first.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value) {
    save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    save(name);
    ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old == nullptr ? std::nullopt : std::optional<std::string>(old));
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Every variable through which an HTTP client may pick a proxy, in both
// letter cases.
inline constexpr std::string_view kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                                       "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Removes the proxy variables through `env`, so that requests go straight to
// the loopback servers whatever the environment of the test run says.
inline void clearProxyVariables(ScopedEnv& env) {
  for (std::string_view name : kProxyVariables) env.unset(std::string(name));
}

// Makes `dir` the working directory for the life of the object and goes back
// to the earlier one afterwards. Throws when either change fails.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) throw std::runtime_error("getcwd failed");
    previous_ = buf;
    if (::chdir(dir.c_str()) != 0) throw std::runtime_error("cannot change to " + dir);
  }
  ~ScopedWorkingDir() {
    if (::chdir(previous_.c_str()) != 0) ADD_FAILURE() << "cannot change back to " << previous_;
  }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::string previous_;
};

}  // namespace testsupport
