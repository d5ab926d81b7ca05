#include <signal.h>

#include <atomic>
#include <initializer_list>

#include "process/process.h"

namespace quenlatch::process {
namespace {

// Written by the handler, read by the main thread; both lock-free.
std::atomic<pid_t> forwardTo{0};
std::atomic<int> received{0};

void onSignal(int sig, siginfo_t* info, void*) {
  received.store(sig);
  // A signal the terminal raised reached the whole foreground group, the
  // child included; only one sent to us alone is passed on.
  const pid_t child = forwardTo.load();
  if (child > 0 && info->si_code != SI_KERNEL) ::kill(child, sig);
}

}  // namespace

void CatchSignals() {
  struct sigaction sa {};
  sa.sa_sigaction = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

int ReceivedSignal() { return received.load(); }

Result<Ended> RunForwardingSignals(const std::vector<std::string>& argv, const Options& opts) {
  // Caught before the child exists, so that no signal can slip between its
  // start and the handler; the child gets default handling back.
  CatchSignals();
  Result<pid_t> pid = Start(argv, opts);
  if (!pid) return std::move(pid).take_error();
  forwardTo.store(*pid);
  if (const int sig = received.load(); sig != 0) ::kill(*pid, sig);
  Ended e;
  e.status = Wait(*pid);
  forwardTo.store(0);
  e.signal = received.load();
  return e;
}

}  // namespace quenlatch::process
