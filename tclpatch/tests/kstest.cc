// A test-only extension (built against the stubs table) that reaches the
// interpreter library's thread routines the way a loaded extension does.
//   kstest::switch              value of kestovaDisablePthreadJoin, found by
//                               dlsym in the process's dynamic symbols
//   kstest::setswitch           stores 1 in it directly
//   kstest::exitthread CODE ?-nostatus?
//                               starts a joinable thread that ends through
//                               Tcl_ExitThread(CODE); returns {joinResult
//                               status returnedFromExit}
//   kstest::freshinterp ?-thread?
//                               creates an interpreter (in a new thread with
//                               -thread) and returns what the first script
//                               run in it, `info commands kestova_*`, gives
#include <dlfcn.h>
#include <string.h>
#include <tcl.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace {

// How long a test waits for a thread before giving up: far beyond any
// normal run, only there so that a fault cannot hang the test.
constexpr auto kGiveUp = std::chrono::seconds(20);

// A one-shot event between two threads.
class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kGiveUp, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

int *SwitchAddress(Tcl_Interp *interp) {
  void *p = dlsym(RTLD_DEFAULT, "kestovaDisablePthreadJoin");
  if (p == nullptr) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("kestovaDisablePthreadJoin is not exported", -1));
  }
  return static_cast<int *>(p);
}

int SwitchCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
  int *p = SwitchAddress(interp);
  if (p == nullptr) return TCL_ERROR;
  Tcl_SetObjResult(interp, Tcl_NewIntObj(*p));
  return TCL_OK;
}

int SetSwitchCmd(ClientData, Tcl_Interp *interp, int, Tcl_Obj *const[]) {
  int *p = SwitchAddress(interp);
  if (p == nullptr) return TCL_ERROR;
  *p = 1;
  return TCL_OK;
}

struct ExitThreadState {
  int code = 0;
  Event returned;
};

// Nothing with a destructor may be live across Tcl_ExitThread: with the
// switch off it unwinds this frame.
Tcl_ThreadCreateType ExitThreadProc(ClientData cd) {
  auto *state = static_cast<ExitThreadState *>(cd);
  Tcl_ExitThread(state->code);
  state->returned.Set();
  TCL_THREAD_CREATE_RETURN;
}

int ExitThreadCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc < 2 || objc > 3 || (objc == 3 && strcmp(Tcl_GetString(objv[2]), "-nostatus") != 0)) {
    Tcl_WrongNumArgs(interp, 1, objv, "code ?-nostatus?");
    return TCL_ERROR;
  }
  auto state = std::make_unique<ExitThreadState>();
  if (Tcl_GetIntFromObj(interp, objv[1], &state->code) != TCL_OK) return TCL_ERROR;
  int *sw = SwitchAddress(interp);
  if (sw == nullptr) return TCL_ERROR;
  Tcl_ThreadId id;
  if (Tcl_CreateThread(&id, ExitThreadProc, state.get(), TCL_THREAD_STACK_DEFAULT,
                       TCL_THREAD_JOINABLE) != TCL_OK) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("cannot create thread", -1));
    return TCL_ERROR;
  }
  int status = -1;
  int joined = Tcl_JoinThread(id, objc == 3 ? nullptr : &status);
  // With the switch off the join has seen the thread end; with it on the
  // join did not wait, so give the thread time to come back from its exit.
  bool returned = *sw ? state->returned.Wait() : state->returned.IsSet();
  // A thread that is neither joined nor back may still use its state.
  if (*sw && !returned) state.release();
  Tcl_Obj *result[] = {Tcl_NewIntObj(joined), Tcl_NewIntObj(status), Tcl_NewBooleanObj(returned)};
  Tcl_SetObjResult(interp, Tcl_NewListObj(3, result));
  return TCL_OK;
}

// The first script run in a fresh interpreter.
std::string FirstScriptInNewInterp() {
  Tcl_Interp *fresh = Tcl_CreateInterp();
  int code = Tcl_Eval(fresh, "info commands kestova_*");
  std::string result = Tcl_GetStringResult(fresh);
  if (code != TCL_OK) result = "error: " + result;
  Tcl_DeleteInterp(fresh);
  return result;
}

struct FreshInterpState {
  std::string result;
  Event done;
};

Tcl_ThreadCreateType FreshInterpProc(ClientData cd) {
  auto *holder = static_cast<std::shared_ptr<FreshInterpState> *>(cd);
  std::shared_ptr<FreshInterpState> state = *holder;
  delete holder;
  state->result = FirstScriptInNewInterp();
  Tcl_FinalizeThread();
  state->done.Set();
  TCL_THREAD_CREATE_RETURN;
}

int FreshInterpCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  if (objc > 2 || (objc == 2 && strcmp(Tcl_GetString(objv[1]), "-thread") != 0)) {
    Tcl_WrongNumArgs(interp, 1, objv, "?-thread?");
    return TCL_ERROR;
  }
  std::string result;
  if (objc == 1) {
    result = FirstScriptInNewInterp();
  } else {
    auto state = std::make_shared<FreshInterpState>();
    auto *holder = new std::shared_ptr<FreshInterpState>(state);
    Tcl_ThreadId id;
    if (Tcl_CreateThread(&id, FreshInterpProc, holder, TCL_THREAD_STACK_DEFAULT,
                         TCL_THREAD_NOFLAGS) != TCL_OK) {
      delete holder;
      Tcl_SetObjResult(interp, Tcl_NewStringObj("cannot create thread", -1));
      return TCL_ERROR;
    }
    if (!state->done.Wait()) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj("thread did not finish", -1));
      return TCL_ERROR;
    }
    result = state->result;
  }
  Tcl_SetObjResult(interp, Tcl_NewStringObj(result.data(), static_cast<int>(result.size())));
  return TCL_OK;
}

}  // namespace

extern "C" int Kstest_Init(Tcl_Interp *interp) {
  if (Tcl_InitStubs(interp, "8.6", 0) == nullptr) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "::kstest::switch", SwitchCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "::kstest::setswitch", SetSwitchCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "::kstest::exitthread", ExitThreadCmd, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "::kstest::freshinterp", FreshInterpCmd, nullptr, nullptr);
  return Tcl_PkgProvide(interp, "kstest", "1.0");
}
