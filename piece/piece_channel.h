// Files that an installer keeps outside its archive ("pieces"), read as
// channels: the stored bytes lie between the runtime and the archive and are
// read at their offset, a piece at a time, never whole. Compressed pieces
// are expanded as they are read. Their check is made as the bytes go by;
// the read that would complete the file fails instead when they differ.
#pragma once

#include <tcl.h>

#include <cstdint>
#include <string>

namespace piece {

// What a file row says about its piece.
struct PieceRef {
  std::string file;        // the installer, as a native path
  uint64_t at = 0;         // first stored byte, counted back from the archive's first byte
  uint64_t stored = 0;     // length of the stored bytes
  uint64_t length = 0;     // length of the file; stored != length: zlib form
  bool hasCheck = false;
  uint64_t check = 0;      // checksum of the stored bytes
  std::string shownPath;   // the file's path in the kit, for the error code
  std::string message;     // the damage message
};

// Called with the damage message when damage is found, for the
// interpreter that opened the channel (see ::velmox::damaged).
using DamageNote = void (*)(Tcl_Interp *interp, Tcl_Obj *message);

// Opens a read-only channel on the piece; the caller registers it (a file
// system's open must not). `interp` may be null (file copy opens so); it
// gets damage found later. Null, with a message in the interpreter when
// there is one, when the installer cannot be read or
// the row points outside the part before the archive (then with the damage
// error: message and error code {VELMOX CORRUPT shownPath}).
Tcl_Channel OpenPiece(Tcl_Interp *interp, const PieceRef &ref, DamageNote note = nullptr);

// Where the archive starts in the installer open as `fd` (found as the
// runtime finds it: the tail marker in the last 32 KiB, the trailer before
// it). False when the file holds no archive or cannot be read.
bool ArchiveStart(int fd, uint64_t *start);

// ::velmox::piece FILE AT STORED LENGTH CHECK PATH MESSAGE: a channel on
// the piece (CHECK "" for none).
void PieceCommandInit(Tcl_Interp *interp, DamageNote note);

}  // namespace piece
