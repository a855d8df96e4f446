// The switch and the library's thread routines that consult it.
//
// The interpreter library is linked statically and is not rebuilt; the
// linker's --wrap=SYMBOL (set in CMakeLists.txt) sends every reference to
// SYMBOL made from another object file to __wrap_SYMBOL, and __real_SYMBOL
// reaches the library's own definition. A call inside the object file that
// defines SYMBOL is not redirected, so each wrap below was checked with nm
// and objdump -r against libtcl8.6.a on x86_64 and i386:
//   Tcl_JoinThread  defined in tclUnixThrd.o, referenced only by the stubs
//                   table (tclStubInit.o): every extension's join.
//   pthread_join    called by Tcl_JoinThread and, directly, by the notifier
//                   shutdown in Tcl_FinalizeNotifier (tclUnixNotfy.o). The
//                   wrap holds for the whole program, so no other code may
//                   join threads; the link map test checks that.
//   TclpThreadExit  defined in tclUnixThrd.o, called by Tcl_ExitThread
//                   (tclThread.o) and at the end of the notifier thread
//                   (tclUnixNotfy.o).
#include "threadswitch.h"

#include <pthread.h>
#include <tcl.h>

extern "C" {

int kestovaDisablePthreadJoin = 0;

int __real_Tcl_JoinThread(Tcl_ThreadId id, int *status);
int __real_pthread_join(pthread_t thread, void **value);
void __real_TclpThreadExit(int status);

// With the switch on: returns TCL_OK with exit status 0 at once, whatever
// the thread id names. Off: the library's join.
int __wrap_Tcl_JoinThread(Tcl_ThreadId id, int *status) {
  if (PthreadJoinDisabled()) {
    if (status != nullptr) *status = 0;
    return TCL_OK;
  }
  return __real_Tcl_JoinThread(id, status);
}

// The notifier shutdown joins its thread with pthread_join itself; with the
// switch on it gets success at once and so never reaches its join panic.
// The null exit value also covers a Tcl_JoinThread that read the switch
// just before it was turned on.
int __wrap_pthread_join(pthread_t thread, void **value) {
  if (PthreadJoinDisabled()) {
    if (value != nullptr) *value = nullptr;
    return 0;
  }
  return __real_pthread_join(thread, value);
}

// The platform thread exit: with the switch on it returns to its caller and
// the thread goes on running; off, pthread_exit.
void __wrap_TclpThreadExit(int status) {
  if (PthreadJoinDisabled()) return;
  __real_TclpThreadExit(status);
}

}  // extern "C"

// The switch is one aligned int written by one thread and read by many with
// no lock; relaxed atomic accesses make that race defined without adding a
// barrier. Extensions may still store to the plain int.
void DisablePthreadJoin() {
  __atomic_store_n(&kestovaDisablePthreadJoin, 1, __ATOMIC_RELAXED);
}

bool PthreadJoinDisabled() {
  return __atomic_load_n(&kestovaDisablePthreadJoin, __ATOMIC_RELAXED) != 0;
}
