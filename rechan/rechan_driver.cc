// The reflected channel driver. Every driver operation becomes one call of
// the handler's prefix with an operation word, the channel's name and the
// operation's arguments, evaluated at global level in the creating
// interpreter. A failed operation reports EBADF. A write of which the
// handler takes nothing reports EAGAIN ("would block"): the channel is
// non-blocking, so the channel layer keeps the bytes and hands them over
// again at the writable notification of the next 5 ms watch timer, which
// lets a handler apply back-pressure without a busy loop or a lost byte.
//
// A channel can outlive the interpreter that created it (moved with
// `interp transfer`, shared, or left open in another interpreter). The record
// does not keep that interpreter alive; it hears of its deletion through
// assoc data keyed by the channel's name. From then on every read, write and
// seek fails with EBADF, and the close makes no handler call: the channel
// closes quietly and frees its record. File events still come, so that a
// script waiting for them learns of the failure. The handler is also never
// called from a thread other than the interpreter's own (a channel moved with
// thread::transfer): there every operation fails with EBADF, and the record
// and its objects, which belong to the creating thread, are left for that
// thread to release when the interpreter is deleted.
//
// Record lifetime: two parties hold the record, the channel (until its close)
// and the interpreter link (until the interpreter is deleted or the close
// removes the link); whichever lets go second frees it. A read, write or seek
// holds the channel open while its handler runs (see RechanOperation), so
// the record cannot go away under a handler call.
#include "rechan_driver.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

namespace {

int RechanClose(ClientData instanceData, Tcl_Interp *interp);
int RechanInput(ClientData instanceData, char *buf, int toRead, int *errorCodePtr);
int RechanOutput(ClientData instanceData, const char *buf, int toWrite, int *errorCodePtr);
int RechanSeek(ClientData instanceData, long offset, int whence, int *errorCodePtr);
void RechanWatch(ClientData instanceData, int mask);
int RechanGetHandle(ClientData instanceData, int direction, ClientData *handlePtr);
void RechanTimerProc(ClientData clientData);

// The assoc data key that links a record to its interpreter.
std::string RechanLinkKey(RechanInstance *r) {
  return std::string("rechan:") + Tcl_GetString(r->channelName);
}

void RechanFreeRecord(RechanInstance *r) {
  r->~RechanInstance();
  Tcl_Free(reinterpret_cast<char *>(r));
}

// Drops the record's object references (once; only in the owner thread).
void RechanDropObjects(RechanInstance *r) {
  if (r->commandPrefix == nullptr) return;
  Tcl_DecrRefCount(r->commandPrefix);
  Tcl_DecrRefCount(r->seekWord);
  Tcl_DecrRefCount(r->readWord);
  Tcl_DecrRefCount(r->writeWord);
  Tcl_DecrRefCount(r->channelName);
  r->commandPrefix = r->seekWord = r->readWord = r->writeWord = r->channelName = nullptr;
}

// One of the two holders lets go; the second one frees the record.
void RechanLetGo(RechanInstance *r) {
  if (!r->halfGone.exchange(true)) return;
  if (Tcl_GetCurrentThread() == r->owner) {
    RechanDropObjects(r);
    RechanFreeRecord(r);
  }
  // In a foreign thread the objects and the record stay: they belong to the
  // owner thread, and touching them here could race with it.
}

// Called when the creating interpreter is deleted, or when the close removes
// the link: handler calls stop.
void RechanInterpGone(ClientData clientData, Tcl_Interp *) {
  auto *r = static_cast<RechanInstance *>(clientData);
  r->interp = nullptr;
  RechanLetGo(r);
}

// True when the handler may be called now: in the creating interpreter's
// thread, while that interpreter exists.
bool RechanCanCall(const RechanInstance *r) {
  return Tcl_GetCurrentThread() == r->owner && r->interp != nullptr && !Tcl_InterpDeleted(r->interp);
}

// Calls the handler with `word`, the channel's name and `args`. On TCL_OK
// returns what `take` makes of the handler's result; otherwise -1. The
// interpreter result is the same afterwards as before.
//
// The words are handed over as a vector rather than as a copy of the prefix
// list: the same words, evaluated the same way (each one word, no
// substitution, at global level), without copying the list on every call.
template <typename Take>
long RechanCall(RechanInstance *r, Tcl_Obj *word, std::initializer_list<Tcl_Obj *> args, Take take) {
  int prefixCount;
  Tcl_Obj **prefix;
  // The prefix parsed as a list when the channel was made, so this holds.
  Tcl_ListObjGetElements(nullptr, r->commandPrefix, &prefixCount, &prefix);
  const int objc = prefixCount + 2 + static_cast<int>(args.size());
  Tcl_Obj *local[8];
  Tcl_Obj **objv = objc <= 8 ? local : reinterpret_cast<Tcl_Obj **>(Tcl_Alloc(objc * sizeof(Tcl_Obj *)));
  int n = 0;
  for (int i = 0; i < prefixCount; i++) objv[n++] = prefix[i];
  objv[n++] = word;
  objv[n++] = r->channelName;
  for (Tcl_Obj *arg : args) objv[n++] = arg;
  // The handler may change the prefix object's type, freeing its list, or
  // drop the record's objects: every word is held for the call.
  for (int i = 0; i < objc; i++) Tcl_IncrRefCount(objv[i]);

  long result = -1;
  Tcl_Interp *interp = r->interp;
  Tcl_Preserve(interp);
  Tcl_SavedResult saved;
  Tcl_SaveResult(interp, &saved);
  if (Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_GLOBAL) == TCL_OK) {
    result = take(Tcl_GetObjResult(interp));
  }
  Tcl_RestoreResult(interp, &saved);
  Tcl_Release(interp);

  for (int i = 0; i < objc; i++) Tcl_DecrRefCount(objv[i]);
  if (objv != local) Tcl_Free(reinterpret_cast<char *>(objv));
  return result;
}

void RechanDeferredClose(ClientData channel) {
  Tcl_UnregisterChannel(nullptr, static_cast<Tcl_Channel>(channel));
}

// Holds the channel open across a read, write or seek handler call. A
// handler that closes its own channel would otherwise have the channel
// layer free it under the very operation that called the handler (it
// panics on the damaged buffers). When the handler dropped the last other
// reference, the channel is closed from the event loop once the operation
// is over; until then it makes no more handler calls. Operations that the
// channel layer makes while it closes the channel (the last flush) need no
// hold: nothing else references the channel then.
struct RechanOperation {
  explicit RechanOperation(RechanInstance *r) : r(r) {
    Tcl_RegisterChannel(nullptr, r->channel);
    active = Tcl_IsChannelShared(r->channel);
    if (!active) Tcl_DetachChannel(nullptr, r->channel);
  }
  ~RechanOperation() {
    if (!active) return;
    if (Tcl_IsChannelShared(r->channel)) {
      Tcl_UnregisterChannel(nullptr, r->channel);  // not the last: no close
    } else if (!r->orphaned) {
      r->orphaned = true;
      Tcl_DoWhenIdle(RechanDeferredClose, r->channel);
    }
  }
  RechanOperation(const RechanOperation &) = delete;
  RechanOperation &operator=(const RechanOperation &) = delete;
  RechanInstance *r;
  bool active;
};

// True when a read, write or seek may call the handler.
bool RechanCanOperate(const RechanInstance *r) { return RechanCanCall(r) && !r->orphaned; }

// Closes the channel for the channel layer: the handler's "close" call, then
// the timer, the references and the record. Always returns 0.
int RechanClose(ClientData instanceData, Tcl_Interp *) {
  auto *r = static_cast<RechanInstance *>(instanceData);
  if (Tcl_GetCurrentThread() != r->owner) {
    RechanLetGo(r);
    return 0;
  }
  if (RechanCanCall(r)) {
    Tcl_Obj *closeWord = Tcl_NewStringObj("close", -1);
    Tcl_IncrRefCount(closeWord);
    RechanCall(r, closeWord, {}, [](Tcl_Obj *) { return 0L; });
    Tcl_DecrRefCount(closeWord);
  }
  if (r->pollTimer != nullptr) {
    Tcl_DeleteTimerHandler(r->pollTimer);
    r->pollTimer = nullptr;
  }
  if (r->interp != nullptr) {
    // The link is still in the interpreter's table unless the interpreter is
    // being torn down right now, in which case its callback comes later.
    std::string key = RechanLinkKey(r);
    if (Tcl_GetAssocData(r->interp, key.c_str(), nullptr) != nullptr) {
      Tcl_DeleteAssocData(r->interp, key.c_str());
    }
  }
  RechanDropObjects(r);
  RechanLetGo(r);
  return 0;
}

// Reads up to `toRead` bytes through the handler: returns their count, 0 at
// end of file, or -1 with EBADF.
int RechanInput(ClientData instanceData, char *buf, int toRead, int *errorCodePtr) {
  auto *r = static_cast<RechanInstance *>(instanceData);
  long result = -1;
  if ((r->accessMode & TCL_READABLE) && RechanCanOperate(r)) {
    RechanOperation operation(r);
    result = RechanCall(r, r->readWord, {Tcl_NewIntObj(toRead)}, [&](Tcl_Obj *data) -> long {
      int length;
      unsigned char *bytes = Tcl_GetByteArrayFromObj(data, &length);
      if (length > toRead) return -1;
      if (length == 0) {
        r->readyMask &= ~TCL_READABLE;
        return 0;
      }
      std::memcpy(buf, bytes, length);
      return length;
    });
  }
  if (result < 0) *errorCodePtr = EBADF;
  return static_cast<int>(result);
}

// Hands `toWrite` bytes to the handler: returns how many it took, -1 with
// EAGAIN when it took none of them, or -1 with EBADF.
int RechanOutput(ClientData instanceData, const char *buf, int toWrite, int *errorCodePtr) {
  auto *r = static_cast<RechanInstance *>(instanceData);
  long result = -1;
  int error = EBADF;
  if ((r->accessMode & TCL_WRITABLE) && RechanCanOperate(r)) {
    RechanOperation operation(r);
    Tcl_Obj *data = Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char *>(buf), toWrite);
    result = RechanCall(r, r->writeWord, {data}, [&](Tcl_Obj *taken) -> long {
      int count;
      if (Tcl_GetIntFromObj(nullptr, taken, &count) != TCL_OK) return -1;
      if (count < 0 || count > toWrite) return -1;
      // A handler that takes nothing now applies back-pressure. Returning 0
      // would make the channel layer retry at once, without end; "would
      // block" makes it keep the bytes and retry them from the writable
      // notification of the next watch timer.
      if (count == 0 && toWrite > 0) {
        error = EAGAIN;
        return -1;
      }
      r->readyMask = r->accessMode;
      return count;
    });
  }
  if (result < 0) *errorCodePtr = error;
  return static_cast<int>(result);
}

// Moves through the handler whatever the mode: returns the new position as
// the handler gave it, or -1 with EBADF.
int RechanSeek(ClientData instanceData, long offset, int whence, int *errorCodePtr) {
  auto *r = static_cast<RechanInstance *>(instanceData);
  long result = -1;
  if (RechanCanOperate(r)) {
    RechanOperation operation(r);
    result = RechanCall(r, r->seekWord, {Tcl_NewLongObj(offset), Tcl_NewIntObj(whence)},
                        [&](Tcl_Obj *position) -> long {
                          int newPosition;
                          if (Tcl_GetIntFromObj(nullptr, position, &newPosition) != TCL_OK) return -1;
                          // The channel layer takes only -1 as failure: any
                          // other negative position would pass as a success.
                          if (newPosition < 0) return -1;
                          r->readyMask = r->accessMode;
                          return newPosition;
                        });
  }
  if (result < 0) *errorCodePtr = EBADF;
  return static_cast<int>(result);
}

// A watch request schedules one notification 5 ms later when the mode allows
// any of the events asked for; mask 0 cancels the pending one.
void RechanWatch(ClientData instanceData, int mask) {
  auto *r = static_cast<RechanInstance *>(instanceData);
  if (Tcl_GetCurrentThread() != r->owner) return;  // timers are per thread
  if (mask == 0) {
    if (r->pollTimer != nullptr) {
      Tcl_DeleteTimerHandler(r->pollTimer);
      r->pollTimer = nullptr;
    }
    return;
  }
  r->readyMask = mask & r->accessMode;
  if (r->readyMask != 0 && r->pollTimer == nullptr) {
    r->pollTimer = Tcl_CreateTimerHandler(5, RechanTimerProc, r);
  }
}

int RechanGetHandle(ClientData, int, ClientData *) { return TCL_ERROR; }

// The timer has fired: report the ready events to the channel layer.
void RechanTimerProc(ClientData clientData) {
  auto *r = static_cast<RechanInstance *>(clientData);
  r->pollTimer = nullptr;
  Tcl_NotifyChannel(r->channel, r->readyMask);
}

}  // namespace

const Tcl_ChannelType RechanChannelType = {
    "rechan",
    nullptr,  // no version tag: a first-version record, no block-mode procedure
    RechanClose,
    RechanInput,
    RechanOutput,
    RechanSeek,
    nullptr,  // set option
    nullptr,  // get option
    RechanWatch,
    RechanGetHandle,
    nullptr,  // close2, and none of the later procedures
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

RechanInstance *RechanNewInstance(Tcl_Interp *interp, Tcl_Obj *prefix, int mode, const char *name) {
  auto *r = new (Tcl_Alloc(sizeof(RechanInstance))) RechanInstance;
  r->channel = nullptr;
  r->accessMode = mode;
  r->readyMask = 0;
  r->interp = interp;
  r->commandPrefix = prefix;
  r->seekWord = Tcl_NewStringObj("seek", -1);
  r->readWord = Tcl_NewStringObj("read", -1);
  r->writeWord = Tcl_NewStringObj("write", -1);
  r->channelName = Tcl_NewStringObj(name, -1);
  Tcl_IncrRefCount(r->commandPrefix);
  Tcl_IncrRefCount(r->seekWord);
  Tcl_IncrRefCount(r->readWord);
  Tcl_IncrRefCount(r->writeWord);
  Tcl_IncrRefCount(r->channelName);
  r->pollTimer = nullptr;
  r->owner = Tcl_GetCurrentThread();
  r->halfGone = false;
  r->orphaned = false;
  Tcl_SetAssocData(interp, RechanLinkKey(r).c_str(), RechanInterpGone, r);
  return r;
}
