// The process-wide switch that makes thread joins and thread exits of the
// interpreter library return at once. Off at start; once on, it stays on.
#ifndef VELMOX_TCLPATCH_THREADSWITCH_H
#define VELMOX_TCLPATCH_THREADSWITCH_H

extern "C" {
// 0 means off, anything else on. Exported in the runtime's dynamic symbol
// table, so loaded extensions may also store a non-zero value here.
extern int kestovaDisablePthreadJoin;
}

// Turns the switch on for every thread of the process.
void DisablePthreadJoin();

// True when the switch is on; read afresh at every call.
bool PthreadJoinDisabled();

#endif
