// The cost of one check as a whole process: `host-agentctl run-job --format
// plugin` for a TCP and an HTTP check beside check_tcp and check_http of the
// monitoring-plugins family, against the same local nginx, in one run with
// the commands taking turns. Prints CPU (user + system) and wall time per
// invocation and the ratio of host-agentctl to the plugin.
//
//   run_job_bench [--runs N] [--ctl PATH] [--plugins DIR]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/support.h"

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::vector<std::string> argv;
  double cpuSeconds = 0;
  double wallSeconds = 0;
  int runs = 0;
  int failures = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// The environment without proxy settings, so every request stays local.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    const std::string name = kv.substr(0, kv.find('='));
    if (name == "http_proxy" || name == "HTTP_PROXY" || name == "https_proxy" || name == "HTTPS_PROXY" ||
        name == "all_proxy" || name == "ALL_PROXY") {
      continue;
    }
    env.push_back(kv);
  }
  return env;
}

// Runs `c` once in `dir` with output to /dev/null; adds its times.
void runOnce(Command& c, const std::string& dir, std::vector<std::string>& env) {
  std::vector<char*> argv;
  for (auto& a : c.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  const auto wall = std::chrono::steady_clock::now() - start;
  c.wallSeconds += std::chrono::duration<double>(wall).count();
  c.cpuSeconds += seconds(usage.ru_utime) + seconds(usage.ru_stime);
  ++c.runs;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++c.failures;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::string ctl = testsupport::binaryPath("host-agentctl");
  std::string plugins = "/usr/lib/nagios/plugins";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--runs") {
      runs = std::atoi(argv[i + 1]);
    } else if (a == "--ctl") {
      ctl = argv[i + 1];
    } else if (a == "--plugins") {
      plugins = argv[i + 1];
    }
  }

  testsupport::NginxServer nginx(R"(location = /ok { return 200 "hello"; })");
  const std::string port = std::to_string(nginx.httpPort());
  std::vector<Command> commands = {
      {"tcp: host-agentctl run-job",
       {ctl, "run-job", "--format", "plugin", "--type", "tcp", "--endpoint", "127.0.0.1", "--set", "tcpPort=" + port}},
      {"tcp: check_tcp", {plugins + "/check_tcp", "-H", "127.0.0.1", "-p", port}},
      {"http: host-agentctl run-job",
       {ctl, "run-job", "--format", "plugin", "--type", "http", "--endpoint", nginx.httpUrl("/ok")}},
      {"http: check_http", {plugins + "/check_http", "-H", "127.0.0.1", "-p", port, "-u", "/ok"}},
  };

  // An empty working directory: no settings file to read.
  testsupport::TempDir dir;
  std::vector<std::string> env = childEnvironment();
  for (Command& c : commands) {
    runOnce(c, dir.path(), env);  // warm the page cache
    c = Command{c.name, c.argv};
  }
  for (int r = 0; r < runs; ++r) {
    for (Command& c : commands) runOnce(c, dir.path(), env);
  }

  std::printf("%d invocations each, taking turns, against nginx on 127.0.0.1:%s\n\n", runs, port.c_str());
  std::printf("%-30s %14s %14s %9s\n", "command", "CPU/invocation", "wall/invocation", "failures");
  for (const Command& c : commands) {
    std::printf("%-30s %11.3f ms %12.3f ms %9d\n", c.name.c_str(), 1e3 * c.cpuSeconds / c.runs,
                1e3 * c.wallSeconds / c.runs, c.failures);
  }
  std::printf("\n%-30s %14s %14s\n", "ratio host-agentctl / plugin", "CPU", "wall");
  for (size_t i = 0; i + 1 < commands.size(); i += 2) {
    const Command& a = commands[i];
    const Command& b = commands[i + 1];
    std::printf("%-30s %14.2f %14.2f\n", a.name.substr(0, a.name.find(':')).c_str(), a.cpuSeconds / b.cpuSeconds,
                a.wallSeconds / b.wallSeconds);
  }
  return 0;
}
