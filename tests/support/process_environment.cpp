// Every test binary starts with the process-wide state that the agent's main
// sets up: SIGPIPE ignored and libcurl's global state with the shared
// connection pool. Linked into each test executable (not through the
// fixture library, whose unreferenced objects the linker would drop).
#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "base/http_client.h"

namespace testsupport {
namespace {

class ProcessEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    curl_.emplace();
  }
  void TearDown() override { curl_.reset(); }

 private:
  std::optional<base::CurlGlobal> curl_;
};

[[maybe_unused]] const ::testing::Environment* const kProcessEnvironment =
    ::testing::AddGlobalTestEnvironment(new ProcessEnvironment);

}  // namespace
}  // namespace testsupport
