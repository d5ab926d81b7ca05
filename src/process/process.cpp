/*
 * Runs other programs through posix_spawn. LookPath resolves the program; mergedEnv lays the
 * overrides over this process's environment; spawn wires standard input to the null device and
 * output as the options or a capture pipe ask. When the kernel refuses the file as not executable,
 * start retries it under /bin/sh. Wait reaps the child and reduces its status to an exit code.
 * CaptureOutput runs the same path with a pipe as standard output.
 */
#include "process/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

extern char** environ;

namespace quenlatch::process {
namespace {

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Our environment with the overrides applied, in a stable order.
std::vector<std::string> mergedEnv(const std::vector<std::string>& overrides) {
  // Keyed by the text before the first '=', so an override "PATH=/x" replaces our PATH. An entry
  // with no '=' is keyed by its whole text. Later entries win, and the result comes out sorted by
  // name.
  std::map<std::string, std::string> byName;
  auto put = [&byName](const std::string& entry) {
    const size_t eq = entry.find('=');
    byName[entry.substr(0, eq)] = entry;
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const std::string& e : overrides) put(e);
  std::vector<std::string> out;
  for (auto& [name, entry] : byName) out.push_back(std::move(entry));
  return out;
}

// The pointers point into the strings, so strings must outlive the result and stay unchanged; the
// trailing nullptr ends the list as exec requires.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (const std::string& s : strings) p.push_back(const_cast<char*>(s.c_str()));
  p.push_back(nullptr);
  return p;
}

// captureFd, when set, becomes the child's standard output (its error then
// goes to the null device).
int spawn(pid_t* pid, const std::string& program, const std::vector<std::string>& argv,
          const std::vector<std::string>& env, const Options& opts, int captureFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is always the null device, whatever the options say.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (captureFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, captureFd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (opts.output == Output::kDiscard) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Standard error is duplicated from the null stdout just opened, so this order matters.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // addchdir_np is a non-standard extension; the directory change happens in the child before the
  // program starts.
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, opts.cwd.c_str());
  // The child starts with default signal handling, whatever this process
  // has set up for itself.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // Every signal reset to default and none blocked, so the handlers and mask set by CatchSignals
  // are not inherited.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> args = pointers(argv);
  std::vector<char*> envp = pointers(env);
  const int rc = ::posix_spawn(pid, program.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

std::optional<std::string> LookPath(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  // An unset PATH behaves like an empty one: no directory qualifies and the lookup fails.
  const std::string path = env != nullptr ? env : "";
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    const std::string dir =
        path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // With PATH "/usr/bin::bin", only "/usr/bin" is searched; the empty and relative elements are
    // passed over.
    if (!dir.empty() && dir[0] == '/') {
      // A trailing slash is not doubled: "/opt/" and "/opt" both give "/opt/name".
      const std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

namespace {

Result<pid_t> start(const std::vector<std::string>& argv, const Options& opts, int captureFd) {
  if (argv.empty() || argv[0].empty()) return Error("cannot run an empty command");
  const std::string& name = argv[0];
  std::optional<std::string> program = LookPath(name);
  if (!program) return Error("cannot run " + name + ": not found on PATH");
  const std::vector<std::string> env = mergedEnv(opts.env);
  pid_t pid = -1;
  int rc = spawn(&pid, *program, argv, env, opts, captureFd);
  // The script runs as "/bin/sh <resolved path> <args...>", so its own argv[0] is replaced.
  if (rc == ENOEXEC) {
    std::vector<std::string> viaShell = {"/bin/sh", *program};
    viaShell.insert(viaShell.end(), argv.begin() + 1, argv.end());
    rc = spawn(&pid, "/bin/sh", viaShell, env, opts, captureFd);
  }
  if (rc != 0) return Error("cannot run " + name + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

Result<pid_t> Start(const std::vector<std::string>& argv, const Options& opts) {
  return start(argv, opts, -1);
}

int Wait(pid_t pid) {
  int status = 0;
  // Retried on EINTR, so a caught signal does not lose the child's status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal gives -1, which an exit status 0 to 255 never does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Run(const std::vector<std::string>& argv, Output output) {
  // A failed start also gives -1, the same as a child killed by a signal.
  Result<pid_t> pid = Start(argv, {.output = output, .env = {}, .cwd = {}});
  return pid ? Wait(*pid) : -1;
}

}  // namespace quenlatch::process

namespace quenlatch::process {

Result<std::string> CaptureOutput(const std::vector<std::string>& argv, const Options& opts) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::FromErrno(errno, "pipe", "");
  Result<pid_t> pid = start(argv, opts, fds[1]);
  ::close(fds[1]);
  std::string out;
  if (pid) {
    char buf[4096];
    // Read to end-of-file before Wait, so a child writing more than the pipe holds is not left
    // blocked.
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  ::close(fds[0]);
  if (!pid) return std::move(pid).take_error();
  const int status = Wait(*pid);
  // A child killed by a signal is reported as "exited with status -1".
  if (status != 0) return Error(argv[0] + " exited with status " + std::to_string(status));
  return out;
}

}  // namespace quenlatch::process
