#include "inflater.h"

#include <zlib.h>

#include "inflate_ceiling.h"
#include "zerror.h"

namespace {

// The record of one streaming command, owned by the command: created with
// it, freed by its delete procedure.
struct InflaterState {
  z_stream stream;  // next_in/avail_in: the pending tail of input's bytes
  Tcl_Obj *input;   // the value last given to fill; one reference held
};

const char *const kOptions[] = {"fill", "drain", nullptr};
enum Option { kFill, kDrain };

// Replaces the held input value, taking the new reference before releasing
// the old one so that filling with the same value is safe.
void InflaterHold(InflaterState *state, Tcl_Obj *value) {
  Tcl_IncrRefCount(value);
  Tcl_DecrRefCount(state->input);
  state->input = value;
}

// Points next_in at the pending bytes. The script may have shimmered the
// input value (used it as a list, say) since the last drain, so the byte
// array is looked up afresh each time; its bytes stay the same.
void InflaterAimInput(InflaterState *state) {
  int len;
  unsigned char *bytes = Tcl_GetByteArrayFromObj(state->input, &len);
  if (state->stream.avail_in > uInt(len)) state->stream.avail_in = uInt(len);
  state->stream.next_in = bytes + (len - int(state->stream.avail_in));
}

int InflaterDrain(InflaterState *state, Tcl_Interp *interp, Tcl_Obj *countObj) {
  int count;
  if (Tcl_GetIntFromObj(interp, countObj, &count) != TCL_OK) return TCL_ERROR;
  if (count < 0) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("invalid count \"%d\": must be 0 or more", count));
    return TCL_ERROR;
  }
  Tcl_ResetResult(interp);  // an unshared result value to write into
  Tcl_Obj *result = Tcl_GetObjResult(interp);
  z_stream &zs = state->stream;
  InflaterAimInput(state);
  // Space beyond what this call can produce would stay unused: a huge count
  // costs no memory, and the output is the same.
  const int64_t ceiling = ZlibInflateCeiling(zs.avail_in);
  const int room = count > ceiling ? int(ceiling) : count;
  zs.next_out = Tcl_SetByteArrayLength(result, room);
  zs.avail_out = uInt(room);
  const int code = inflate(&zs, Z_NO_FLUSH);
  if (code != Z_OK && code != Z_STREAM_END) return ZlibFail(interp, code);
  Tcl_SetByteArrayLength(result, room - int(zs.avail_out));
  return TCL_OK;
}

int InflaterObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  auto *state = static_cast<InflaterState *>(clientData);
  if (objc < 2 || objc > 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "fill|drain data");
    return TCL_ERROR;
  }
  int index;
  if (Tcl_GetIndexFromObj(interp, objv[1], kOptions, "option", 0, &index) != TCL_OK)
    return TCL_ERROR;
  if (index == kDrain) {
    if (objc != 3) {
      Tcl_WrongNumArgs(interp, 2, objv, "count");
      return TCL_ERROR;
    }
    return InflaterDrain(state, interp, objv[2]);
  }
  if (objc == 3) {
    // Unconsumed bytes of the previous fill are dropped; inflation goes on
    // as though the new bytes followed those already consumed.
    InflaterHold(state, objv[2]);
    int len;
    Tcl_GetByteArrayFromObj(state->input, &len);
    state->stream.avail_in = uInt(len);
  }
  Tcl_SetObjResult(interp, Tcl_NewIntObj(int(state->stream.avail_in)));
  return TCL_OK;
}

void InflaterDeleteProc(ClientData clientData) {
  auto *state = static_cast<InflaterState *>(clientData);
  inflateEnd(&state->stream);
  Tcl_DecrRefCount(state->input);
  Tcl_Free(reinterpret_cast<char *>(state));
}

}  // namespace

int InflaterCreate(Tcl_Interp *interp, int windowBits, Tcl_Obj *name) {
  auto *state = reinterpret_cast<InflaterState *>(Tcl_Alloc(sizeof(InflaterState)));
  state->stream = z_stream{};  // null buffers and allocator: the library's defaults
  state->input = Tcl_NewObj();
  Tcl_IncrRefCount(state->input);
  const int code = inflateInit2_(&state->stream, windowBits, ZLIB_VERSION, int(sizeof(z_stream)));
  if (code != Z_OK) {
    Tcl_DecrRefCount(state->input);
    Tcl_Free(reinterpret_cast<char *>(state));
    return ZlibFail(interp, code);
  }
  // No command (and no call of the delete procedure) when the interpreter
  // is being deleted: the record is ours to free then.
  if (Tcl_CreateObjCommand(interp, Tcl_GetString(name), InflaterObjCmd, state,
                           InflaterDeleteProc) == nullptr) {
    InflaterDeleteProc(state);
    return ZlibFailMsg(interp, "cannot create the command in this interpreter");
  }
  Tcl_ResetResult(interp);
  return TCL_OK;
}
