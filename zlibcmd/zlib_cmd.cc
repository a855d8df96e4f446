// The `zlib` command: checksums and one-shot (de)compression; sdecompress and
// sinflate hand over to the streaming inflaters.
#include <cstdint>
#include <cstring>
#include <zlib.h>

#include "inflater.h"
#include "oneshot.h"
#include "zlibcmd.h"

namespace {

// Lookup order is part of the command's interface: it decides the messages
// and which abbreviations are unique.
const char *const kSubcommands[] = {"adler32", "crc32",  "compress",    "deflate",
                                    "decompress", "inflate", "sdecompress", "sinflate",
                                    nullptr};
enum Subcommand { kAdler32, kCrc32, kCompress, kDeflate, kDecompress, kInflate, kSdecompress, kSinflate };

constexpr int32_t kDefaultBuffer = 16384;

// The interpreter's own zlib command, which this one replaces. Tcl's own
// library (http, and scripts written for plain Tcl) relies on its stream,
// push, gzip and gunzip, which the older command never had: those four
// words go to it unchanged.
struct CoreZlib {
  Tcl_ObjCmdProc *proc = nullptr;
  ClientData data = nullptr;
};

const char *const kCoreSubcommands[] = {"stream", "push", "gzip", "gunzip"};

bool IsCoreSubcommand(Tcl_Obj *word) {
  const char *w = Tcl_GetString(word);
  for (const char *name : kCoreSubcommands) {
    if (std::strcmp(w, name) == 0) return true;
  }
  return false;
}

int ZlibObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
  // Exact words only: abbreviations keep the older command's lookup.
  const auto *core = static_cast<const CoreZlib *>(clientData);
  if (objc >= 2 && core->proc != nullptr && IsCoreSubcommand(objv[1])) {
    return core->proc(core->data, interp, objc, objv);
  }
  if (objc < 3 || objc > 4) {
    Tcl_WrongNumArgs(interp, 1, objv, "option data ?...?");
    return TCL_ERROR;
  }
  int index;
  if (Tcl_GetIndexFromObj(interp, objv[1], kSubcommands, "option", 0, &index) != TCL_OK)
    return TCL_ERROR;
  long optArg = 0;
  if (objc == 4 && Tcl_GetLongFromObj(interp, objv[3], &optArg) != TCL_OK) return TCL_ERROR;
  const bool haveOpt = objc == 4;
  // Only the low 32 bits count; levels and sizes read them as signed.
  const uint32_t opt32 = uint32_t(static_cast<unsigned long>(optArg));
  const int32_t optSigned = int32_t(opt32);

  int len;
  const unsigned char *data = Tcl_GetByteArrayFromObj(objv[2], &len);
  // Output goes straight into the result value, which must be unshared (it
  // may be the very value passed as an argument until reset).
  Tcl_ResetResult(interp);
  Tcl_Obj *result = Tcl_GetObjResult(interp);

  switch (index) {
    case kAdler32:
    case kCrc32: {
      const bool adler = index == kAdler32;
      uLong sum = haveOpt ? uLong(opt32) : adler ? adler32(0, Z_NULL, 0) : crc32(0, Z_NULL, 0);
      sum = adler ? adler32(sum, data, uInt(len)) : crc32(sum, data, uInt(len));
      Tcl_SetLongObj(result, long(int32_t(uint32_t(sum))));
      return TCL_OK;
    }
    case kCompress:
    case kDeflate:
      return ZlibCompress(interp, result, data, len, haveOpt ? optSigned : Z_DEFAULT_COMPRESSION,
                          index == kCompress ? MAX_WBITS : -MAX_WBITS);
    case kDecompress:
    case kInflate:
      return ZlibDecompress(interp, result, data, len, index == kDecompress ? MAX_WBITS : -MAX_WBITS,
                            haveOpt ? optSigned : kDefaultBuffer);
    default:
      return InflaterCreate(interp, index == kSdecompress ? MAX_WBITS : -MAX_WBITS, objv[2]);
  }
}

}  // namespace

extern "C" int ZlibInit(Tcl_Interp *interp) {
  // The interpreter library provides its own "zlib" package; this one takes
  // the name over, so its provided version has to go first.
  const char *present = Tcl_PkgPresent(interp, "zlib", nullptr, 0);
  if (present != nullptr && std::strcmp(present, "1.1") != 0 &&
      Tcl_EvalEx(interp, "::package forget zlib", -1, TCL_EVAL_GLOBAL) != TCL_OK)
    return TCL_ERROR;
  Tcl_ResetResult(interp);
  // Remember the interpreter's own command before replacing it; when this
  // package is loaded a second time, the command found is ours and already
  // knows it.
  auto *core = new CoreZlib;
  Tcl_CmdInfo info;
  if (Tcl_GetCommandInfo(interp, "zlib", &info) && info.isNativeObjectProc) {
    if (info.objProc == ZlibObjCmd) {
      *core = *static_cast<const CoreZlib *>(info.objClientData);
    } else {
      core->proc = info.objProc;
      core->data = info.objClientData;
    }
  }
  Tcl_CreateObjCommand(interp, "zlib", ZlibObjCmd, core,
                       [](ClientData d) { delete static_cast<CoreZlib *>(d); });
  return Tcl_PkgProvide(interp, "zlib", "1.1");
}
