/*
 * Starts a program as a child process, with fork or with forkpty for terminal runs, and gathers
 * its standard output and standard error into a RunResult through poll. The constructor wires the
 * child's streams and leaves the parent holding only the read ends. pump reads whatever is ready
 * on both, and WaitForStderr and Wait call it in loops against a monotonic deadline. Wait then
 * reaps the child and records its status. A Child that was never waited for is killed and reaped
 * by its destructor, and RunQuenlatch is just construction followed at once by Wait.
 */
#include "support/run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quenlatch::testing {
namespace {

// Seconds on the monotonic clock as a double, so changes to the wall clock do not move a deadline.
double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs only in the forked child: _exit(127) reports a failed chdir or exec without running the
// atexit handlers or flushing the stdio buffers copied from the test process.
[[noreturn]] void execChild(const std::vector<std::string>& args, const RunOptions& opts) {
  if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) _exit(127);
  // A state directory set for the developer's own use must not leak in.
  ::unsetenv("QUENLATCH_HOME");
  // putenv stores pointers into opts' strings rather than copies; they stay alive until exec
  // replaces the process.
  for (const std::string& e : opts.extraEnv) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> argv;
  // execvp searches PATH only when the name has no slash.
  std::string binary = opts.program.empty() ? QUENLATCH_BINARY : opts.program;
  argv.push_back(binary.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(binary.c_str(), argv.data());
  _exit(127);
}

}  // namespace

Child::Child(const std::vector<std::string>& args, const RunOptions& opts) {
  int errPipe[2];
  // O_CLOEXEC keeps the raw pipe ends out of the exec'd program, while the dup2 copies on
  // descriptors 0 to 2 do not carry the flag and survive exec.
  if (::pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  if (opts.terminal) {
    // out_ becomes the pty's master side: the child's standard input and output are the terminal,
    // and so is its standard error unless it is redirected just below.
    pid_ = ::forkpty(&out_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      if (!opts.terminalStderr) ::dup2(errPipe[1], 2);
      execChild(args, opts);
    }
  } else {
    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(outPipe[1], 1);
      ::dup2(errPipe[1], 2);
      execChild(args, opts);
    }
    ::close(outPipe[1]);
    out_ = outPipe[0];
  }
  ::close(errPipe[1]);
  err_ = errPipe[0];
}

Child::~Child() {
  if (!done_) {
    ::kill(pid_, SIGKILL);
    Wait(5);
  }
}

void Child::pump(int timeoutMs) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  // Zero means the timeout passed, and a negative value means an error such as EINTR; in both
  // cases the call returns with nothing read.
  if (::poll(fds, 2, timeoutMs) <= 0) return;
  std::string* sinks[2] = {&r_.out, &r_.err};
  int* ends[2] = {&out_, &err_};
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[65536];
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else {  // end of output (a pty reports EIO when the child is gone)
      ::close(fds[i].fd);
      *ends[i] = -1;
    }
  }
}

bool Child::WaitForStderr(const std::string& text, int timeoutSeconds) {
  const double deadline = now() + timeoutSeconds;
  while (r_.err.find(text) == std::string::npos) {
    if (now() > deadline || err_ < 0) return false;
    pump(100);
  }
  return true;
}

void Child::Signal(int sig) { ::kill(pid_, sig); }

RunResult Child::Wait(int timeoutSeconds) {
  const double deadline = now() + timeoutSeconds;
  while ((out_ >= 0 || err_ >= 0) && now() < deadline) pump(100);
  int status = 0;
  // Output still open at the deadline means the child is killed, and its status becomes -1
  // whatever it would have returned.
  if (out_ >= 0 || err_ >= 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    r_.status = -1;
  } else {
    ::waitpid(pid_, &status, 0);
    // For example, exit(3) gives 3, and death by SIGKILL (9) gives 137.
    r_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  for (int* fd : {&out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // Marks the pid as reaped, so the destructor neither kills nor waits for it again.
  done_ = true;
  return r_;
}

RunResult RunQuenlatch(const std::vector<std::string>& args, const RunOptions& opts) {
  return Child(args, opts).Wait(opts.timeoutSeconds);
}

}  // namespace quenlatch::testing
