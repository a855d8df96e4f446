// The I/O loops: whole transfers through short reads and writes, the end of
// a file, and the errors they must report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "sysio/sysio.h"

namespace {

// Makes an empty file with a unique name under /tmp and removes it on destruction; the descriptor
// from mkstemp is closed at once.
class TempPath {
 public:
  TempPath() {
    char name[] = "/tmp/sysiotestXXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
  }
  ~TempPath() { std::remove(path_.c_str()); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // Byte i is i*7 plus i/251, keeping only the low eight bits, so a dropped or misplaced byte
  // changes the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 251);
  return s;
}

// More than a pipe holds at once: both loops must go round many times.
TEST(Sysio, WholeTransferThroughAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  sysio::Fd in(p[0]), out(p[1]);
  std::string data = pattern(1 << 20);
  std::thread writer([&]() {
    EXPECT_TRUE(sysio::writeAll(out.get(), data.data(), data.size()));
    // Closing the write end lets the reader see end of file; without it readAll would block
    // forever.
    out.reset();
  });
  std::string got = "x";
  EXPECT_TRUE(sysio::readAll(in.get(), &got));
  writer.join();
  EXPECT_EQ(got, "x" + data);  // appended
}

TEST(Sysio, PositionedReadsAndWrites) {
  TempPath f;
  sysio::Fd fd(::open(f.path().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(sysio::pwriteAll(fd.get(), "abcdef", 6, 0));
  // Writing at offset 8, past the six-byte end, leaves bytes 6 and 7 reading as zeros.
  ASSERT_TRUE(sysio::pwriteAll(fd.get(), "XY", 2, 8));  // leaves a hole
  // At 4, six bytes reach exactly to the end at 10; at 8, four are asked but only XY exist; at 10
  // and 100 preadFull returns 0 rather than failing.
  struct Case {
    uint64_t at;
    size_t len;
    std::string want;
  } cases[] = {
      {0, 6, "abcdef"}, {4, 6, std::string("ef\0\0XY", 6)}, {8, 4, "XY"}, {10, 4, ""}, {100, 1, ""},
  };
  for (const Case &c : cases) {
    std::string buf(c.len, '?');
    ssize_t n = sysio::preadFull(fd.get(), &buf[0], c.len, c.at);
    ASSERT_GE(n, 0) << c.at;
    EXPECT_EQ(buf.substr(0, size_t(n)), c.want) << c.at;
  }
  std::string whole;
  ASSERT_TRUE(sysio::readFile(f.path(), &whole));
  EXPECT_EQ(whole, std::string("abcdef\0\0XY", 10));
}

// A bounded read takes a file of exactly the limit and refuses one byte more.
TEST(Sysio, ReadAllStopsPastItsLimit) {
  TempPath f;
  // A limit of 0 accepts only an empty file.
  struct Case {
    size_t size;
    uint64_t limit;
    bool ok;
  } cases[] = {{0, 0, true}, {1, 0, false}, {10, 10, true}, {10, 9, false}, {200000, 200000, true},
               {200000, 199999, false}};
  for (const Case &c : cases) {
    std::string data = pattern(c.size);
    {
      sysio::Fd w(::open(f.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      ASSERT_TRUE(sysio::writeAll(w.get(), data.data(), data.size()));
    }
    sysio::Fd r(::open(f.path().c_str(), O_RDONLY | O_CLOEXEC));
    std::string got;
    // Cleared so the EFBIG check sees only what readAll set.
    errno = 0;
    EXPECT_EQ(sysio::readAll(r.get(), &got, c.limit), c.ok) << c.size << " " << c.limit;
    if (c.ok) {
      EXPECT_EQ(got, data);
    } else {
      EXPECT_EQ(errno, EFBIG);
      EXPECT_LE(got.size(), c.limit);
    }
  }
}

TEST(Sysio, ErrorsReportErrno) {
  std::string s;
  errno = 0;
  EXPECT_FALSE(sysio::readFile("/nonexistent/sysio", &s));
  EXPECT_EQ(errno, ENOENT);
  // Writes to /dev/full fail with ENOSPC; the check is skipped where the device cannot be opened.
  sysio::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (full.valid()) {
    errno = 0;
    EXPECT_FALSE(sysio::writeAll(full.get(), "x", 1));
    EXPECT_EQ(errno, ENOSPC);
  }
  errno = 0;
  EXPECT_FALSE(sysio::writeAll(-1, "x", 1));
  EXPECT_EQ(errno, EBADF);
  char c;
  EXPECT_EQ(sysio::preadFull(-1, &c, 1, 0), -1);
}

TEST(Sysio, FdClosesWhatItHoldsAndMoves) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    sysio::Fd a(p[0]);
    sysio::Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), p[0]);
  }
  // F_GETFD failing shows the descriptor is closed: the moved-from a closed nothing and b closed
  // it.
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1);  // closed once, by b
  sysio::Fd w(p[1]);
  EXPECT_EQ(w.release(), p[1]);
  EXPECT_NE(::fcntl(p[1], F_GETFD), -1);  // released: still open
  ::close(p[1]);
}

}  // namespace
