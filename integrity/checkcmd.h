// The static package "velmoxcheck": the commands with which the kit handler
// checks what it reads from the archive and reports damage.
#pragma once
#include <tcl.h>

// ::velmox::checksum BYTES: the checksum of BYTES (see checksum.h) as a
// signed 64-bit integer, the form in which scripts see the archive's
// stored checksums.
//
// ::velmox::damaged MESSAGE PATH: raises the error MESSAGE with the error
// code {VELMOX CORRUPT PATH}; when it ends main.tcl, the installer ends with
// MESSAGE alone (see damage.cc).
//
// ::velmox::piece: the channel on a file kept outside the archive (see
// piece/piece_channel.h).
extern "C" int VelmoxCheckInit(Tcl_Interp *interp);

// Remembers MESSAGE as the damage that ends main.tcl, as ::velmox::damaged
// does; for damage found where no command is running (a channel's read).
void RememberDamage(Tcl_Interp *interp, Tcl_Obj *message);

int DamagedObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
