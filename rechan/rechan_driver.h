// The reflected channel driver: a channel whose reads, writes, seeks and
// close are carried out by a script command (the handler).
#pragma once
#include <tcl.h>

#include <atomic>

// One record per channel, the channel's instance data from creation to close.
struct RechanInstance {
  Tcl_Channel channel;        // none until Tcl_CreateChannel has returned
  int accessMode;             // TCL_READABLE and/or TCL_WRITABLE
  int readyMask;              // what the next timer notification reports
  Tcl_Interp *interp;         // where the handler runs; none once it is gone
  Tcl_Obj *commandPrefix;     // the handler's prefix as given; never modified
  Tcl_Obj *seekWord;
  Tcl_Obj *readWord;
  Tcl_Obj *writeWord;
  Tcl_Obj *channelName;
  Tcl_TimerToken pollTimer;   // the pending notification, or none
  // Lifetime bookkeeping for a channel that outlives its interpreter or
  // leaves its thread (see rechan_driver.cc).
  Tcl_ThreadId owner;         // the thread of `interp`
  std::atomic<bool> halfGone; // the channel or the interpreter has let go
  bool orphaned;              // a handler closed the channel; the close is pending
};

// The channel type of every reflected channel: a first-version record
// without block-mode, option or wide-seek procedures.
extern const Tcl_ChannelType RechanChannelType;

// Returns a new record for a channel named `name` whose handler is `prefix`
// in `interp`, holding one reference on each of its objects, and arranges to
// hear of the interpreter's deletion.
RechanInstance *RechanNewInstance(Tcl_Interp *interp, Tcl_Obj *prefix, int mode, const char *name);
