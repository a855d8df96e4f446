/*
 * Deferred interrupts, removal of a registered output file on a signal, and an exit with a message
 * on SIGBUS, all through process-wide state that the handlers read.
 */
#include "builder/signals.h"

#include <limits.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

namespace builder {
namespace {

// Process-wide by nature: a signal handler has nothing else to go by.
char removePath[PATH_MAX + 1];
std::atomic<int> removeArmed{0};
std::atomic<int> deferring{0};
std::atomic<int> pendingSignal{0};

const int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

[[noreturn]] void Die(int sig) {
  // The default action is restored and the signal unblocked (it is blocked inside its own
  // handler), so raise ends the process by that signal; _exit is used only if raise returns.
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void OnInterrupt(int sig) {
  if (deferring.load()) {
    // Only the latest signal is kept.
    pendingSignal.store(sig);
    return;
  }
  if (removeArmed.load()) unlink(removePath);
  Die(sig);
}

void OnBus(int) {
  static const char msg[] = "velmox-build: an input file shrank while it was being read\n";
  if (removeArmed.load()) unlink(removePath);
  // write is used because it may be called in a handler; stdio may not.
  ssize_t ignored = write(2, msg, sizeof msg - 1);
  (void)ignored;
  _exit(1);
}

}  // namespace

void InstallSignalHandlers() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  // System calls cut short by a deferred signal resume.
  sa.sa_flags = SA_RESTART;
  for (int sig : kInterrupts) {
    struct sigaction old;
    // A signal ignored by whoever started us (nohup) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sa.sa_handler = OnInterrupt;
    sigaction(sig, &sa, nullptr);
  }
  sa.sa_handler = OnBus;
  sigaction(SIGBUS, &sa, nullptr);
}

void RemoveOnSignal(const char *path) {
  // Disarmed while the path is copied, so a handler never reads a half-written path; a path that
  // is too long leaves nothing registered.
  removeArmed.store(0);
  if (path == nullptr || strlen(path) > PATH_MAX) return;
  strcpy(removePath, path);
  removeArmed.store(1);
}

void DeferInterrupts() { deferring.store(1); }

void UndeferInterrupts() {
  deferring.store(0);
  // A signal recorded while deferred is acted on now.
  if (int sig = pendingSignal.load()) OnInterrupt(sig);
}

int InterruptPending() { return pendingSignal.load(); }

void ResendInterrupt() { Die(pendingSignal.load() ? pendingSignal.load() : SIGTERM); }

}  // namespace builder
