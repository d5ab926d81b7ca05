/*
 * Runs a private redis-server as a child process. The constructor picks a free port once, and
 * Start spawns the server with persistence off plus the extra arguments, then waits for the port
 * to accept connections. Kill sends SIGKILL and reaps the child, after which Start can bring a
 * fresh server up on the same port. Cli runs redis-cli through the shell and returns its trimmed
 * output.
 */
#include "support/redis_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/http_util.h"

extern char** environ;

namespace quenlatch::testing {
namespace {

int spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  // argv points into the strings of args, which outlive the spawn call.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Quiet sends only stdout to /dev/null; stderr stays on the test's own.
  if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawnp searches PATH for the program, although Available checks a fixed path.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extraArgs) : extraArgs_(std::move(extraArgs)) {
  // The port is chosen once, so a Start after Kill reuses it.
  port_ = FreePort();
  Start();
}

RedisServer::~RedisServer() { Kill(); }

bool RedisServer::Available() { return ::access("/usr/bin/redis-server", X_OK) == 0; }

bool RedisServer::Start() {
  if (pid_ > 0) return true;
  // An empty --save and --appendonly no turn persistence off, so a restarted server starts empty.
  std::vector<std::string> args = {
      "redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",  "--save",  "",
      "--appendonly", "no",     "--daemonize",         "no",     "--loglevel", "warning", "--protected-mode",
      "yes"};
  args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
  pid_ = spawn(args, true);
  if (pid_ <= 0 || !WaitForPort(port_, 10)) {
    // Kill resets pid_ to -1, so running() turns false after a failed start.
    Kill();
    return false;
  }
  return true;
}

void RedisServer::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string RedisServer::Cli(const std::vector<std::string>& args) const {
  std::string cmd = "redis-cli -h 127.0.0.1 -p " + std::to_string(port_);
  // Each argument is put in single quotes, so the shell passes one with spaces as one word.
  for (const std::string& a : args) cmd += " '" + a + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace quenlatch::testing
