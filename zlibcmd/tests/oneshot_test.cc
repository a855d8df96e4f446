// The size arithmetic of one-shot (de)compression, with the buffer limit
// lowered so that running out of it needs no gigabytes.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <zlib.h>

#include "oneshot.h"

namespace {

class OneShot : public ::testing::Test {
 protected:
  void SetUp() override {
    interp_ = Tcl_CreateInterp();
    out_ = Tcl_NewObj();
    Tcl_IncrRefCount(out_);
  }
  void TearDown() override {
    Tcl_DecrRefCount(out_);
    Tcl_DeleteInterp(interp_);
  }
  // zlib format of n bytes 'x' followed by 'y' (so 100 bytes need a 128-byte buffer).
  std::string Packed(int n) {
    std::string plain(n - 1, 'x');
    plain += 'y';
    uLongf size = compressBound(uLong(plain.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef *>(&packed[0]), &size,
             reinterpret_cast<const Bytef *>(plain.data()), uLong(plain.size()));
    packed.resize(size);
    return packed;
  }
  int Decompress(const std::string &packed, int32_t bufSize, int32_t maxBuffer) {
    return ZlibDecompress(interp_, out_, reinterpret_cast<const unsigned char *>(packed.data()),
                          int(packed.size()), MAX_WBITS, bufSize, maxBuffer);
  }
  std::string Result() { return Tcl_GetStringResult(interp_); }
  Tcl_Interp *interp_;
  Tcl_Obj *out_;
};

TEST(CompressBound, IsLengthPlusAPermillePlusTwelveClampedToAnInt) {
  EXPECT_EQ(ZlibCompressBound(0), 12);
  EXPECT_EQ(ZlibCompressBound(999), 1011);
  EXPECT_EQ(ZlibCompressBound(1000), 1013);
  EXPECT_EQ(ZlibCompressBound(16 << 20), (16 << 20) + (16 << 20) / 1000 + 12);
  EXPECT_EQ(ZlibCompressBound(INT_MAX - 100), INT_MAX);
  EXPECT_EQ(ZlibCompressBound(INT_MAX), INT_MAX);
}

TEST_F(OneShot, DoublesUpToTheLimitInclusive) {
  const std::string packed = Packed(100);
  // 1, 2, ... 128: the last doubling lands exactly on the limit.
  ASSERT_EQ(Decompress(packed, 1, 128), TCL_OK) << Result();
  int len;
  Tcl_GetByteArrayFromObj(out_, &len);
  EXPECT_EQ(len, 100);
  ASSERT_EQ(Decompress(packed, 100, 100), TCL_OK) << Result();
}

TEST_F(OneShot, FailsWhenADoubledBufferWouldPassTheLimit) {
  const std::string packed = Packed(100);
  struct Case { int32_t start, limit; } cases[] = {{1, 127}, {1, 64}, {64, 127}, {99, 197}, {99, 99}};
  for (const Case &c : cases) {
    EXPECT_EQ(Decompress(packed, c.start, c.limit), TCL_ERROR) << c.start << " " << c.limit;
    EXPECT_EQ(Result(), "decompressed data too large: buffer would exceed " +
                            std::to_string(c.limit) + " bytes");
  }
  // The real limit: the largest start value cannot be doubled at all.
  const std::string big = Packed(1 << 20);
  EXPECT_EQ(Decompress(big, (1 << 30) + 1, INT32_MAX), TCL_OK) << Result();
  EXPECT_EQ(Decompress(big, 1 << 19, (1 << 20) - 1), TCL_ERROR);
}

// The process's address space in bytes.
long VmSize() {
  FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmSize:", 7) == 0) kb = std::atol(line + 7);
  std::fclose(f);
  return kb * 1024;
}

// A full buffer grows to what a fresh attempt with the doubled size would
// take: never past what the input can expand to. Continuing into a plainly
// doubled buffer asks for 40 MiB here where 32 MiB and a little do, and in
// an address space that has no room for that the process ends.
TEST_F(OneShot, AGrownBufferStaysWithinWhatTheInputCanExpandTo) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a limit on the address space does not work with the sanitizer";
#else
  const int total = 32 << 20;
  std::string packed;
  {
    std::string zeros(total, '\0');
    uLongf size = compressBound(uLong(zeros.size()));
    packed.assign(size, '\0');
    compress(reinterpret_cast<Bytef *>(&packed[0]), &size,
             reinterpret_cast<const Bytef *>(zeros.data()), uLong(zeros.size()));
    packed.resize(size);
  }
  std::fflush(nullptr);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    rlim_t limit = rlim_t(VmSize()) + (38u << 20);
    rlimit r{limit, limit};
    setrlimit(RLIMIT_AS, &r);
    int rc = Decompress(packed, 20 << 20, INT32_MAX);
    int len = 0;
    Tcl_GetByteArrayFromObj(out_, &len);
    _exit(rc == TCL_OK && len == total ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
#endif
}

}  // namespace
