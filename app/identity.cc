// The note by which velmox-build knows this executable as a velmox runtime:
// it refuses other programs as --runtime, and packs only a Tcl library whose
// patch level is that of the interpreter linked in here (init.tcl requires
// exactly that one, and an installer with another fails at every start).
#include <tcl.h>

#include <cstdint>

namespace {

#define VELMOX_NOTE_TEXT "version=" VELMOX_VERSION "\ntcl=" TCL_PATCH_LEVEL "\n"

struct Note {
  uint32_t nameSize, descSize, type;
  char name[8];
  char desc[(sizeof VELMOX_NOTE_TEXT + 3) & ~3u];
};

}  // namespace

extern "C" __attribute__((section(".note.velmox"), used, aligned(4))) const Note velmoxRuntimeNote = {
    7, sizeof VELMOX_NOTE_TEXT, 1, "velmox", VELMOX_NOTE_TEXT};
