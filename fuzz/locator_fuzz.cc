// Fuzz target of the archive locator: the runtime's own boot script is
// evaluated in an interpreter (with its boot procedure disarmed), and
// velmoxMkFindBeginning runs over a file whose last bytes are the input,
// after a hole of fuzzer-chosen length. Its outcome is compared with the
// locator's arithmetic computed here from the same bytes; a found archive is
// then also loaded through velmoxMkOpen and its bounded channel.
//
// Input: bytes 0-3 (little-endian) give the hole's length modulo 4 MiB,
// byte 4 picks the tail and window arguments, the rest ends the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/kitpath.h"
#include "app/scripttext.h"
#include "fuzz/check.h"
#include "fuzz/tclinterp.h"
#include "mk4tcl.h"
#include "zlibcmd.h"

namespace {

Tcl_Interp *interp;
std::string path;
int channelsAtRest;

int channelCount() {
  FUZZ_CHECK(Tcl_Eval(interp, "llength [chan names]") == TCL_OK, "chan names");
  int n = 0;
  Tcl_GetIntFromObj(nullptr, Tcl_GetObjResult(interp), &n);
  return n;
}

// What the locator must answer for a file of `size` bytes that ends with
// `tailBytes`: -1 for an error, 0 for "-", otherwise 1 with the length.
struct Expected {
  int kind;
  int64_t length;
};

Expected model(uint64_t size, std::string_view end, int64_t tailArg, int64_t window) {
  auto at = [&](uint64_t off) -> int {  // byte at a file offset, 0 in the hole
    uint64_t first = size - end.size();
    return off < first ? 0 : static_cast<unsigned char>(end[off - first]);
  };
  int64_t w = std::min<int64_t>(window, static_cast<int64_t>(size));
  int64_t tail = tailArg;
  static const char kMarker[] = "kestova-lzma-4.0";
  for (int64_t i = 0; i + 16 <= w; i++) {
    bool hit = true;
    for (int k = 0; k < 16 && hit; k++) hit = at(size - w + i + k) == static_cast<unsigned char>(kMarker[k]);
    if (hit) {
      tail = w - i;
      break;
    }
  }
  if (tail + 16 > static_cast<int64_t>(size) || tail + 16 < 0) return {-1, 0};
  uint64_t t = size - tail - 16;
  auto word = [&](int k) {
    uint32_t v = 0;
    for (int b = 0; b < 4; b++) v = (v << 8) | static_cast<uint32_t>(at(t + 4 * k + b));
    return v;
  };
  if (word(0) != 0x80000000u || (word(2) >> 24) != 0x80) return {0, 0};
  int64_t w1 = static_cast<int32_t>(word(1));
  int64_t start = static_cast<int64_t>(size) - 16 - w1 - tail;
  if (start < 0) return {-1, 0};
  if (start + 2 > static_cast<int64_t>(size)) return {0, 0};
  int a = at(start), b = at(start + 1);
  if (!((a == 'J' && b == 'L') || (a == 'L' && b == 'J'))) return {0, 0};
  return {1, static_cast<int64_t>(size) - tail - start};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  interp = fuzz::makeInterp((*argv)[0], {{"velmoxpath", KitPathInit}, {"zlib", ZlibInit}, {"Mk4tcl", Mk4tcl_Init}});
  // The boot script ends by calling its boot procedure, which would load the
  // fuzzer's own file and exit: define that one procedure empty.
  const char *disarm =
      "rename proc ::velmoxFuzzProc\n"
      "::velmoxFuzzProc proc {name arglist body} {\n"
      "  if {$name eq {velmoxPreInit}} { set body {} }\n"
      "  uplevel 1 [list ::velmoxFuzzProc $name $arglist $body]\n"
      "}\n";
  if (Tcl_Eval(interp, disarm) != TCL_OK || Tcl_Eval(interp, BootScript()) != TCL_OK ||
      Tcl_Eval(interp, "rename ::proc {}; rename ::velmoxFuzzProc ::proc") != TCL_OK) {
    std::fprintf(stderr, "locator_fuzz: boot script: %s\n", Tcl_GetStringResult(interp));
    std::exit(2);
  }
  const char *dir = std::getenv("TMPDIR");
  path = std::string(dir ? dir : "/tmp") + "/velmox-locator-fuzz." + std::to_string(getpid());
  channelsAtRest = channelCount();
  std::atexit([] { unlink(path.c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  uint32_t hole = (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 | uint32_t(data[3]) << 24) & 0x3FFFFF;
  static const int64_t kTails[] = {-1, 0, 16, 40};     // -1: argument left out
  static const int64_t kWindows[] = {-1, 16, 1000, 40000};
  int64_t tailArg = kTails[data[4] & 3];
  int64_t window = tailArg < 0 ? -1 : kWindows[(data[4] >> 2) & 3];
  std::string_view end(reinterpret_cast<const char *>(data) + 5, size - 5);

  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot write the fuzz file");
  FUZZ_CHECK(ftruncate(fd, hole) == 0 && pwrite(fd, end.data(), end.size(), hole) == static_cast<ssize_t>(end.size()),
             "cannot write the fuzz file");
  close(fd);
  uint64_t fileSize = hole + end.size();

  std::vector<Tcl_Obj *> words = {fuzz::strObj("velmoxMkFindBeginning"), fuzz::strObj(path)};
  if (tailArg >= 0) {
    words.push_back(fuzz::strObj("r"));
    words.push_back(fuzz::intObj(static_cast<long>(tailArg)));
    if (window >= 0) words.push_back(fuzz::intObj(static_cast<long>(window)));
  }
  Expected want = model(fileSize, end, tailArg < 0 ? 0 : tailArg, window < 0 ? 32768 : window);
  int code = fuzz::call(interp, words);
  Tcl_Obj *result = Tcl_GetObjResult(interp);
  if (want.kind < 0) {
    FUZZ_CHECK(code == TCL_ERROR, "the locator did not fail where it cannot seek");
  } else {
    FUZZ_CHECK(code == TCL_OK, "the locator failed");
    int n = 0;
    Tcl_Obj **elems = nullptr;
    FUZZ_CHECK(Tcl_ListObjGetElements(nullptr, result, &n, &elems) == TCL_OK, "result is no list");
    if (want.kind == 0) {
      FUZZ_CHECK(n == 1 && std::strcmp(Tcl_GetString(elems[0]), "-") == 0, "the locator found what is no archive");
    } else {
      Tcl_WideInt len = 0;
      FUZZ_CHECK(n == 2 && Tcl_GetWideIntFromObj(nullptr, elems[1], &len) == TCL_OK,
                 "the locator missed an archive");
      FUZZ_CHECK(len == want.length, "the locator gives another length");
      Tcl_Obj *chan = elems[0];
      Tcl_IncrRefCount(chan);
      FUZZ_CHECK(fuzz::call(interp, {fuzz::strObj("close"), chan}) == TCL_OK, "close");
      Tcl_DecrRefCount(chan);
    }
  }
  FUZZ_CHECK(channelCount() == channelsAtRest, "the locator left a channel open");

  // The whole open: locate, bounded channel, load. It may fail, but must
  // leave no channel behind and the storage must close.
  if (want.kind > 0 && window < 0) {
    code = fuzz::call(interp, {fuzz::strObj("velmoxMkOpen"), fuzz::strObj(path), fuzz::strObj("fuzz")});
    FUZZ_CHECK(channelCount() == channelsAtRest, "velmoxMkOpen left a channel open");
    FUZZ_CHECK(fuzz::call(interp, {fuzz::strObj("mk::file"), fuzz::strObj("close"), fuzz::strObj("fuzz")}) == TCL_OK,
               "the storage of velmoxMkOpen does not close");
    Tcl_Eval(interp, "unset -nocomplain ::velmoxMkHelperChanHandle ::velmoxMkHelperChanLeft");
  }
  Tcl_ResetResult(interp);
  return 0;
}
