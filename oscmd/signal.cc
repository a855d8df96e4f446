// velmox::signal: signals for scripts, which Tcl does not offer.
//
//   velmox::signal trap SIGNALS ?COMMAND?
//       Catches each signal of the list from now on. With COMMAND, each
//       caught signal runs COMMAND with the signal's name appended, at
//       global level, from the event loop (vwait, update, Tk). Without it,
//       the script asks with `pending` at points of its choosing.
//   velmox::signal pending
//       The names of the caught signals not handed out yet, and forgets them.
//   velmox::signal default SIGNALS / velmox::signal ignore SIGNALS
//   velmox::signal raise SIGNAL
//       Ends the process as the signal's default action does (a shell then
//       sees that it was interrupted), or does that action and returns.
//
// Names are taken with or without "SIG", in any letter case. A signal
// handler may only do what is safe at any moment: it notes the signal and
// writes a byte to a pipe that the event loop watches.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <string>

#include "oscmd/commands.h"

namespace {

const struct {
  const char *name;
  int number;
} kSignals[] = {{"HUP", SIGHUP},   {"INT", SIGINT},   {"QUIT", SIGQUIT},   {"PIPE", SIGPIPE},
                {"ALRM", SIGALRM}, {"TERM", SIGTERM}, {"USR1", SIGUSR1},   {"USR2", SIGUSR2},
                {"CHLD", SIGCHLD}, {"CONT", SIGCONT}, {"TSTP", SIGTSTP},   {"TTIN", SIGTTIN},
                {"TTOU", SIGTTOU}, {"WINCH", SIGWINCH}};

// Signals are the process's: this state is too. The handler only touches
// `caught` and the pipe; the rest changes on the thread of the scripts.
struct Trap {
  Tcl_Interp *interp = nullptr;
  Tcl_Obj *command = nullptr;  // null: handed out by `pending`
};
Trap traps[NSIG];
std::atomic<int> caught[NSIG];
int wakePipe[2] = {-1, -1};

const char *SignalName(int number) {
  for (const auto &s : kSignals)
    if (s.number == number) return s.name;
  return "?";
}

bool SignalNumber(Tcl_Interp *interp, Tcl_Obj *obj, int *number) {
  std::string name = Tcl_GetString(obj);
  for (char &c : name) c = char(toupper(static_cast<unsigned char>(c)));
  if (name.compare(0, 3, "SIG") == 0) name.erase(0, 3);
  for (const auto &s : kSignals) {
    if (name == s.name) {
      *number = s.number;
      return true;
    }
  }
  std::string known;
  for (const auto &s : kSignals) known += std::string(known.empty() ? "" : ", ") + s.name;
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("unknown signal \"%s\": must be one of %s", Tcl_GetString(obj),
                                         known.c_str()));
  return false;
}

void OnSignal(int sig) {
  int saved = errno;
  caught[sig].store(1);
  char byte = char(sig);
  ssize_t ignored = write(wakePipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

void Drop(int sig) {
  if (traps[sig].command) Tcl_DecrRefCount(traps[sig].command);
  traps[sig] = Trap();
}

bool SetAction(Tcl_Interp *interp, int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = handler;
  // Restarted: a caught signal must not make a read or write of the
  // script fail; the script learns of it between commands.
  sa.sa_flags = SA_RESTART;
  if (sigaction(sig, &sa, nullptr) != 0) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot change SIG%s: %s", SignalName(sig), Tcl_ErrnoMsg(errno)));
    return false;
  }
  return true;
}

// Runs the commands of the caught signals that have one; the event loop
// calls it when the pipe has bytes.
void Wake(ClientData, int) {
  char drain[64];
  while (read(wakePipe[0], drain, sizeof drain) > 0) {
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    Trap t = traps[sig];
    if (t.command == nullptr || !caught[sig].exchange(0)) continue;
    Tcl_Preserve(t.interp);
    Tcl_Obj *cmd = Tcl_DuplicateObj(t.command);
    Tcl_IncrRefCount(cmd);
    Tcl_ListObjAppendElement(nullptr, cmd, Tcl_NewStringObj(SignalName(sig), -1));
    int code = Tcl_EvalObjEx(t.interp, cmd, TCL_EVAL_GLOBAL);
    if (code != TCL_OK) Tcl_BackgroundException(t.interp, code);
    Tcl_DecrRefCount(cmd);
    Tcl_Release(t.interp);
  }
}

bool OpenPipe(Tcl_Interp *interp) {
  if (wakePipe[0] >= 0) return true;
  if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("cannot catch signals: %s", Tcl_ErrnoMsg(errno)));
    return false;
  }
  Tcl_CreateFileHandler(wakePipe[0], TCL_READABLE, Wake, nullptr);
  return true;
}

void Forget(ClientData, Tcl_Interp *interp) {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (traps[sig].interp != interp) continue;
    Drop(sig);
    signal(sig, SIG_DFL);
  }
}

// The signal numbers of a list argument.
bool SignalList(Tcl_Interp *interp, Tcl_Obj *list, std::string *numbers) {
  int n;
  Tcl_Obj **items;
  if (Tcl_ListObjGetElements(interp, list, &n, &items) != TCL_OK) return false;
  for (int i = 0; i < n; ++i) {
    int sig;
    if (!SignalNumber(interp, items[i], &sig)) return false;
    numbers->push_back(char(sig));
  }
  return true;
}

}  // namespace

void VelmoxSignalForget(Tcl_Interp *interp) { Tcl_CallWhenDeleted(interp, Forget, nullptr); }

int VelmoxSignalObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  static const char *const options[] = {"default", "ignore", "pending", "raise", "trap", nullptr};
  enum { kDefault, kIgnore, kPending, kRaise, kTrap };
  int which;
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?arg ...?");
    return TCL_ERROR;
  }
  if (Tcl_GetIndexFromObj(interp, objv[1], options, "subcommand", 0, &which) != TCL_OK) return TCL_ERROR;
  switch (which) {
    case kPending: {
      if (objc != 2) {
        Tcl_WrongNumArgs(interp, 2, objv, nullptr);
        return TCL_ERROR;
      }
      Tcl_Obj *names = Tcl_NewListObj(0, nullptr);
      for (int sig = 1; sig < NSIG; ++sig) {
        if (traps[sig].interp == interp && traps[sig].command == nullptr && caught[sig].exchange(0)) {
          Tcl_ListObjAppendElement(nullptr, names, Tcl_NewStringObj(SignalName(sig), -1));
        }
      }
      Tcl_SetObjResult(interp, names);
      return TCL_OK;
    }
    case kRaise: {
      int sig;
      if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "signal");
        return TCL_ERROR;
      }
      if (!SignalNumber(interp, objv[2], &sig)) return TCL_ERROR;
      Drop(sig);
      if (!SetAction(interp, sig, SIG_DFL)) return TCL_ERROR;
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, sig);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(sig);
      return TCL_OK;
    }
    default: {
      if (objc != 3 && !(which == kTrap && objc == 4)) {
        Tcl_WrongNumArgs(interp, 2, objv, which == kTrap ? "signals ?command?" : "signals");
        return TCL_ERROR;
      }
      std::string numbers;
      if (!SignalList(interp, objv[2], &numbers)) return TCL_ERROR;
      if (which == kTrap && !OpenPipe(interp)) return TCL_ERROR;
      for (char c : numbers) {
        int sig = c;
        Drop(sig);
        caught[sig].store(0);
        if (which == kTrap) {
          traps[sig].interp = interp;
          if (objc == 4 && Tcl_GetCharLength(objv[3]) > 0) {
            traps[sig].command = objv[3];
            Tcl_IncrRefCount(objv[3]);
          }
        }
        if (!SetAction(interp, sig, which == kTrap ? OnSignal : which == kIgnore ? SIG_IGN : SIG_DFL)) {
          Drop(sig);
          return TCL_ERROR;
        }
      }
      return TCL_OK;
    }
  }
}
