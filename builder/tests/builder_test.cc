/*
 * Unit tests of the builder's pieces, run on in-memory images and temporary folders. Archive
 * location and the tail-marker window are tried on synthetic files ending in a hand-built trailer.
 * Scanning, exclude patterns and link containment are checked against real files, links and fifos.
 * Kit archives are encoded and decoded, including layouts without check, mode or link columns.
 * Packing streams files through PackAll into a memory sink and reads every file back.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string>

#include "builder/kit.h"
#include "builder/locate.h"
#include "builder/pack.h"
#include "builder/scan.h"
#include "gtest/gtest.h"
#include "integrity/checksum.h"
#include "mk/datafile.h"

namespace builder {
namespace {

// An archive trailer for an archive of `length` bytes before it.
std::string Trailer(uint32_t length) {
  // The trailer is 16 bytes: a fixed word, the length big-endian (shifts 24, 16, 8, 0; 100 gives
  // 00 00 00 64), a second fixed word, and four zero bytes.
  std::string t("\x80\x00\x00\x00", 4);
  for (int s = 24; s >= 0; s -= 8) t += char(length >> s);
  t += std::string("\x80\x00\x00\x10", 4) + std::string(4, '\0');
  return t;
}

// archiveStart 1000 is the runtime's length. archiveLength 116 is the 100 archive bytes plus the
// 16-byte trailer. The tail may be empty, the marker alone, or the marker followed by 30000 bytes.
TEST(Locate, FindsArchiveWithAndWithoutTail) {
  std::string runtime(1000, 'r');
  std::string archive = "JL" + std::string(98, 'a');
  std::string file = runtime + archive + Trailer(100);
  struct Case {
    std::string tail;
  } cases[] = {{""}, {std::string(kTailMarker)}, {std::string(kTailMarker) + std::string(30000, 't')}};
  for (const Case &c : cases) {
    Placement p;
    std::string error;
    ASSERT_TRUE(LocateArchive(file + c.tail, &p, &error)) << error;
    EXPECT_EQ(p.archiveStart, 1000u);
    EXPECT_EQ(p.archiveLength, 116u);
    EXPECT_EQ(p.tailLength, c.tail.size());
    EXPECT_TRUE(CheckMarkerWindow(file + c.tail, c.tail.size(), &error)) << error;
  }
}

// Each file must be refused with an error that begins "no archive". rfind(..., 0) == 0 tests for
// that prefix. tooLong claims 100 archive bytes with only 10 in front of the trailer. badByte8
// changes the first byte of the trailer's second fixed word.
TEST(Locate, RejectsWhatIsNoArchive) {
  std::string good = std::string(1000, 'r') + "JL" + std::string(98, 'a') + Trailer(100);
  std::string badHeader = std::string(1000, 'r') + "XY" + std::string(98, 'a') + Trailer(100);
  std::string tooLong = std::string(10, 'r') + Trailer(100);
  std::string badByte8 = good;
  badByte8[badByte8.size() - 8] = 0x7f;
  const std::string cases[] = {"", "short", std::string(5000, 'x'), badHeader, tooLong, badByte8};
  for (const std::string &file : cases) {
    Placement p;
    std::string error;
    EXPECT_FALSE(LocateArchive(file, &p, &error));
    EXPECT_EQ(error.rfind("no archive", 0), 0u) << error;
  }
}

// Offset 40002 is the 40000 runtime bytes plus "JL", where the marker sits inside the archive. The
// second argument of CheckMarkerWindow is the length of the tail that was appended.
TEST(Locate, MarkerOutsideTheTailIsCaught) {
  std::string marker(kTailMarker);
  std::string base = std::string(40000, 'r') + "JL" + std::string(98, 'a') + Trailer(100);
  std::string error;
  // In the window, before the archive's end: taken for the tail start.
  std::string inArchive = std::string(40000, 'r') + "JL" + marker + std::string(82, 'a') + Trailer(100);
  EXPECT_FALSE(CheckMarkerWindow(inArchive, 0, &error));
  EXPECT_NE(error.find("occurs at offset 40002"), std::string::npos) << error;
  EXPECT_FALSE(CheckMarkerWindow(inArchive + marker + "x", 17, &error));
  // Before the window it does not matter; a second marker inside the tail
  // does not matter either.
  std::string early = marker + std::string(40000, 'r') + "JL" + std::string(98, 'a') + Trailer(100);
  EXPECT_TRUE(CheckMarkerWindow(early, 0, &error)) << error;
  EXPECT_TRUE(CheckMarkerWindow(base + marker + marker, 32, &error)) << error;
  // A tail section that does not start with the marker.
  EXPECT_FALSE(CheckMarkerWindow(base + "nomarker", 8, &error));
}

// uncompress needs the expanded size in advance. A failure is recorded by EXPECT_EQ, and the
// zero-filled buffer is still returned.
std::string Inflate(const std::string &z, size_t size) {
  std::string out(size, '\0');
  uLongf len = size;
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(&out[0]), &len, reinterpret_cast<const Bytef *>(z.data()), z.size()),
            Z_OK);
  return out;
}

// A file is stored compressed when that is shorter, when must is set, or when its plain bytes hold
// the marker. Stored bytes must never contain the marker, at any level. Compression is detected by
// a change in size.
TEST(Store, CompressedOnlyWhenShorterOrRequired) {
  std::string text(5000, 'x');
  std::string random;
  // A xorshift generator (shifts 13, 17, 5) from a fixed seed gives repeatable bytes that deflate
  // cannot shrink.
  uint32_t x = 2463534242u;
  for (int i = 0; i < 300; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    random += char(x >> 24);
  }
  std::string marked = random + std::string(kTailMarker);
  struct Case {
    std::string name, content;
    int level;
    bool must, compressed;
  } cases[] = {
      {"text at level 6", text, 6, false, true},
      {"text at level 0", text, 0, false, false},
      {"incompressible", random, 9, false, false},
      {"incompressible boot record", random, 9, true, true},
      {"incompressible with the marker", marked, 0, false, true},
      {"empty", "", 6, false, false},
  };
  for (const Case &c : cases) {
    std::string stored = StoreContent(c.content, c.level, c.must);
    EXPECT_EQ(stored.size() != c.content.size(), c.compressed) << c.name;
    if (c.compressed) {
      EXPECT_EQ(Inflate(stored, c.content.size()), c.content) << c.name;
    } else {
      EXPECT_EQ(stored, c.content) << c.name;
    }
    EXPECT_EQ(stored.find(kTailMarker), std::string::npos) << c.name;
  }
}

// Each test gets a fresh folder under /tmp, removed afterwards through rm -rf.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/buildertestXXXXXX";
    // mkdtemp fills in the XXXXXX of t in place, and dir_ copies the result before t goes out of
    // scope.
    dir_ = mkdtemp(t);
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }
  void Write(const std::string &rel, const std::string &data) {
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << data;
  }
  std::string dir_;
};

// Paths sort bytewise on their whole relative path: '-' (0x2D) sorts before '/' (0x2F), so "a-b"
// comes before "a/b", and the folder "a", a prefix of both, comes first. A link loop, a broken
// link and a fifo are each refused in turn. Each one is removed before the next is added, so each
// error is seen on its own.
TEST_F(TempDir, ScanSortsFullPathsAndRefusesLoops) {
  mkdir((dir_ + "/a").c_str(), 0755);
  Write("a/b", "1");
  Write("a-b", "22");
  Write("z", "");
  std::vector<ScanEntry> entries;
  std::string error;
  ASSERT_TRUE(ScanFolder(dir_, &entries, &error)) << error;
  std::vector<std::string> rels;
  for (const ScanEntry &e : entries) rels.push_back(e.rel + (e.isDir ? "/" : ""));
  EXPECT_EQ(rels, (std::vector<std::string>{"a/", "a-b", "a/b", "z"}));
  symlink(dir_.c_str(), (dir_ + "/a/loop").c_str());
  EXPECT_FALSE(ScanFolder(dir_, &entries, &error));
  EXPECT_NE(error.find("loops"), std::string::npos) << error;
  unlink((dir_ + "/a/loop").c_str());
  symlink("/nonexistent", (dir_ + "/broken").c_str());
  EXPECT_FALSE(ScanFolder(dir_, &entries, &error));
  EXPECT_NE(error.find("broken"), std::string::npos) << error;
  unlink((dir_ + "/broken").c_str());
  mkfifo((dir_ + "/fifo").c_str(), 0644);
  EXPECT_FALSE(ScanFolder(dir_, &entries, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// With keepLinks set, links resolving inside the folder stay links, even the dangling one. The
// link leading to ../out is followed, so "far" arrives as a 7-byte regular file. Entries come
// sorted by name, and mode 0750 is recorded as set.
TEST_F(TempDir, ScanKeepsInsideLinksFollowsOthersAndRecordsModes) {
  mkdir((dir_ + "/in").c_str(), 0755);
  mkdir((dir_ + "/out").c_str(), 0755);
  Write("in/tool", "#!/bin/sh\n");
  chmod((dir_ + "/in/tool").c_str(), 0750);
  Write("out/data", "outside");
  symlink("tool", (dir_ + "/in/alias").c_str());
  symlink("../out/data", (dir_ + "/in/far").c_str());
  symlink("missing", (dir_ + "/in/dangling").c_str());
  ScanRules rules;
  rules.keepLinks = true;
  std::vector<ScanEntry> entries;
  std::string error;
  ASSERT_TRUE(ScanFolder(dir_ + "/in", rules, &entries, nullptr, &error)) << error;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_TRUE(entries[0].isLink && entries[0].rel == "alias" && entries[0].target == "tool");
  EXPECT_TRUE(entries[1].isLink && entries[1].rel == "dangling");
  // Leading out of the folder: followed, so that the file is carried.
  EXPECT_TRUE(!entries[2].isLink && entries[2].rel == "far" && entries[2].size == 7);
  EXPECT_TRUE(!entries[3].isLink && entries[3].rel == "tool" && entries[3].mode == 0750);
}

TEST_F(TempDir, ScanRefusesDatesTheArchiveCannotHold) {
  // Where dates are 32-bit, this program cannot set one past 2038 (the
  // whole-process tests cover the builder there).
  if (sizeof(time_t) < 8) GTEST_SKIP();
  Write("late", "x");
  struct timespec t[2] = {};
  t[0].tv_sec = t[1].tv_sec = static_cast<time_t>(4102444800LL);  // 2100-01-01
  // utimensat with flags 0 sets both the access and the modification time from t.
  ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/late").c_str(), t, 0), 0);
  std::vector<ScanEntry> entries;
  std::string error;
  EXPECT_FALSE(ScanFolder(dir_, &entries, &error));
  EXPECT_NE(error.find("2100-01-01) is outside what the archive holds"), std::string::npos) << error;
}

// These cases set the rules. A trailing "/" matches only folders, at any depth. A pattern
// containing "/" is anchored at the top, and its "*" does not cross "/". A leading "./" anchors
// the pattern. "*" does not match a name that starts with a dot.
TEST(Scan, ExcludePatterns) {
  struct Case {
    const char *pattern, *rel;
    bool isDir, matches;
  } cases[] = {
      {".git/", ".git", true, true},          {".git/", "sub/.git", true, true},
      {".git/", ".git", false, false},        {"*~", "a/b/main.tcl~", false, true},
      {".*.swp", "a/.main.tcl.swp", false, true}, {"*.log", "logs", true, false},
      {"build/*.o", "build/x.o", false, true}, {"build/*.o", "src/build/x.o", false, false},
      {"build/*.o", "build/sub/x.o", false, false}, {"./docs", "docs", true, true},
      {"*", ".hidden", false, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(ExcludeMatches(c.pattern, c.rel, c.isDir), c.matches) << c.pattern << " " << c.rel;
  }
}

// Targets resolve from the link's own folder, and the result must never rise above the top. From
// d/e, "../x/../../y" goes to d, d/x, d, then the top, ending at "y", so it stays inside. From the
// top, "x/../../y" rises above it at the second "..". Absolute and empty targets are refused.
TEST(Scan, LinksThatStayInside) {
  struct Case {
    const char *rel, *target;
    bool inside;
  } cases[] = {
      {"a", "b", true},          {"d/a", "../b", true},       {"d/a", "../../b", false},
      {"a", "/etc/passwd", false}, {"d/e/a", "../x/../../y", true}, {"a", "x/../../y", false},
      {"a", ".", true},          {"a", "", false},
  };
  for (const Case &c : cases) EXPECT_EQ(LinkStaysInside(c.rel, c.target), c.inside) << c.rel << " -> " << c.target;
}

// A kit file for the in-memory archive: path, size, date, mode, link.
KitFile File(const std::string &path, uint32_t size, int32_t date, uint32_t mode = 0, const std::string &link = "") {
  // Callers fill stored and storedSize themselves when a case needs them.
  KitFile f;
  f.path = path;
  f.size = size;
  f.date = date;
  f.mode = mode;
  f.link = link;
  return f;
}

// The bytes of a made-up installer, for files kept outside the archive.
class BytesSource : public ByteSource {
 public:
  explicit BytesSource(std::string bytes) : bytes_(std::move(bytes)) {}
  bool ReadAt(uint64_t pos, char *data, size_t len, std::string *error) const override {
    // pos is checked first, so size - pos cannot wrap, and pos + len is never formed where it
    // could overflow.
    if (pos > bytes_.size() || len > bytes_.size() - pos) {
      *error = "it ends early";
      return false;
    }
    memcpy(data, bytes_.data() + pos, len);
    return true;
  }
  std::string bytes_;
};

// Outside rows carry no bytes in the archive, so their entries in the stored list are empty. Their
// size, storedAt and storedSize must survive the round trip.
TEST(Kit, OutsideRowsRoundTripAndAreChecked) {
  Kit kit;
  kit.dirs = {""};
  KitFile huge = File("huge", 0, 5);
  huge.outside = true;
  huge.size = uint64_t(3) << 30;  // beyond the rows' 32-bit size
  huge.storedAt = 9000;
  huge.storedSize = 4000;
  huge.check = 42;
  huge.hasCheck = true;
  std::string text(300000, 'x');
  KitFile packed = File("packed", 0, 6);
  std::string zipped = StoreContent(text, 6, false);
  packed.outside = true;
  packed.size = text.size();
  packed.storedAt = 5000;
  packed.storedSize = zipped.size();
  packed.check = integrity::Checksum(zipped);
  packed.hasCheck = true;
  kit.files = {huge, File("main.tcl", 3, 7), packed};
  std::string image, error;
  Kit copy = kit;
  // EncodeArchive takes a pointer, so it is given a copy, and kit stays as written for the encode
  // further down.
  ASSERT_TRUE(EncodeArchive(&copy, {"", "abc", ""}, &image, &error)) << error;
  Kit back;
  ASSERT_TRUE(DecodeArchive(image, nullptr, &back, &error)) << error;
  ASSERT_EQ(back.files.size(), 3u);
  EXPECT_TRUE(back.files[0].outside && back.files[0].size == huge.size && back.files[0].storedAt == 9000 &&
              back.files[0].storedSize == 4000);
  EXPECT_FALSE(back.files[1].outside);
  for (const CheckPair &c : back.dirChecks) EXPECT_TRUE(c.present && !c.damaged());

  // Read from a source: expanded and checked on the way; one byte changed
  // is damage.
  for (bool damage : {false, true}) {
    std::string bytes(6000, 'r');
    bytes.replace(1000, zipped.size(), zipped);  // the archive would start at 6000
    if (damage) bytes[1000 + zipped.size() / 2] ^= 1;
    BytesSource source(bytes);
    KitFile f = back.files[2];
    f.pieceStart = 1000;
    f.source = &source;
    std::string out;
    uint64_t actual;
    EXPECT_EQ(CheckFile(f, &actual), !damage);
    EXPECT_EQ(ExpandFile(f, &out, &error), !damage) << error;
    if (!damage) {
      EXPECT_TRUE(out == text);
    }
  }

  // A row whose bytes would be longer than the distance to the archive.
  copy = kit;
  // With storedAt 10 and storedSize 4000, the row's bytes cannot fit in the 10 bytes before the
  // archive. The archive still encodes, but decoding reports the row named huge as damaged.
  copy.files[0].storedAt = 10;
  ASSERT_TRUE(EncodeArchive(&copy, {"", "abc", ""}, &image, &error)) << error;
  EXPECT_FALSE(DecodeArchive(image, nullptr, &back, &error));
  EXPECT_NE(error.find("huge is damaged"), std::string::npos) << error;
}

TEST(Kit, RoundTripThroughTheArchive) {
  Kit kit;
  kit.dirs = {"", "lib", "lib/x"};
  std::string big(100000, 'q');
  kit.files = {File("boot.tcl", 8, 1700000000), File("lib/x/big", uint32_t(big.size()), 5, 0755),
               File("lib/x/empty", 0, 6, 0600), File("lib/x/link", 0, 7, 0, "big"), File("main.tcl", 3, 7, 0644)};
  // The stored list runs parallel to files. big is kept deflated, while the empty file and the
  // link store nothing.
  std::vector<std::string> stored = {"set x 1\n", StoreContent(big, 6, false), "", "", "abc"};
  Kit copy = kit;
  std::string image, error;
  ASSERT_TRUE(EncodeArchive(&copy, stored, &image, &error)) << error;
  Kit back;
  ASSERT_TRUE(DecodeArchive(image, nullptr, &back, &error)) << error;
  EXPECT_EQ(back.dirs, kit.dirs);
  ASSERT_EQ(back.files.size(), kit.files.size());
  for (size_t i = 0; i < kit.files.size(); ++i) {
    EXPECT_EQ(back.files[i].path, kit.files[i].path);
    EXPECT_EQ(back.files[i].size, kit.files[i].size);
    EXPECT_EQ(back.files[i].date, kit.files[i].date);
    EXPECT_EQ(back.files[i].mode, kit.files[i].mode);
    EXPECT_EQ(back.files[i].link, kit.files[i].link);
    EXPECT_EQ(back.files[i].stored, stored[i]);
  }
  // The checks of folders (over modes and links too) and tree match.
  EXPECT_TRUE(back.tree.present);
  EXPECT_FALSE(back.tree.damaged());
  ASSERT_EQ(back.dirChecks.size(), kit.dirs.size());
  for (const CheckPair &c : back.dirChecks) EXPECT_TRUE(c.present && !c.damaged());
  std::string content;
  // back.files[1] is the 100000-byte file, expanded from its deflated bytes.
  ASSERT_TRUE(ExpandFile(back.files[1], &content, &error)) << error;
  EXPECT_TRUE(content == big);
  // The same kit gives the same bytes.
  copy = kit;
  std::string again;
  ASSERT_TRUE(EncodeArchive(&copy, stored, &again, &error)) << error;
  // Encoding is deterministic: the same kit and stored list give the same image byte for byte.
  EXPECT_TRUE(again == image);
}

TEST(Kit, ChecksOfArchivesWithoutModesAndLinksStillMatch) {
  // The layout of archives with checks made before modes and links were
  // recorded: their folder checks cover name, size, date and check only.
  mk::Storage s;
  mk::LayoutPtr layout;
  std::string error;
  // Column indexes used below follow this structure string. In dirs: name 0, parent 1, files 2,
  // check 3. In files: name 0, size 1, date 2, contents 3, check 4.
  ASSERT_TRUE(mk::parseStructure("dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B,check:L],check:L],"
                                 "integrity[tree:L,runtime:L,runtimeSize:L,tail:L,tailSize:L]",
                                 &layout).ok());
  s.root.restructure(layout);
  mk::View &dirs = *s.view("dirs");
  dirs.insertRows(0, 1);
  dirs.setBytes(0, 0, "<root>");
  // The root folder is named "<root>" and has parent -1; TreeCheck below is given the same pair.
  dirs.setInt(0, 1, -1);
  mk::View &files = dirs.subview(0, 2);
  files.insertRows(0, 1);
  KitFile f = File("main.tcl", 3, 9);
  f.check = integrity::Checksum("abc");
  files.setBytes(0, 0, "main.tcl");
  files.setInt(0, 1, 3);
  files.setInt(0, 2, 9);
  files.setBytes(0, 3, "abc");
  files.setInt(0, 4, int64_t(f.check));
  // FolderCheck is called with both flags false, matching the older check that the comment above
  // describes.
  dirs.setInt(0, 3, int64_t(FolderCheck({&f}, false, false)));
  mk::View &sums = *s.view("integrity");
  sums.insertRows(0, 1);
  sums.setInt(0, 0, int64_t(TreeCheck({{"<root>", -1}})));
  Kit back;
  ASSERT_TRUE(DecodeArchive(mk::writeStream(s), nullptr, &back, &error)) << error;
  ASSERT_EQ(back.dirChecks.size(), 1u);
  EXPECT_TRUE(back.dirChecks[0].present);
  EXPECT_FALSE(back.dirChecks[0].damaged());
  EXPECT_FALSE(back.tree.damaged());
  ASSERT_EQ(back.files.size(), 1u);
  uint64_t actual;
  EXPECT_TRUE(CheckFile(back.files[0], &actual));
  // The layout has no mode column, so the decoded mode is 0.
  EXPECT_EQ(back.files[0].mode, 0u);
}

TEST(Kit, ArchivesWithoutModesAndLinksReadAsPlainFiles) {
  // The layout that archives had before modes and links were recorded.
  mk::Storage s;
  mk::LayoutPtr layout;
  std::string error;
  // This layout has no check columns, so only the decoded fields are compared. The date column is
  // left unset.
  ASSERT_TRUE(mk::parseStructure("dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B]]", &layout).ok());
  s.root.restructure(layout);
  mk::View &dirs = *s.view("dirs");
  dirs.insertRows(0, 1);
  dirs.setBytes(0, 0, "<root>");
  dirs.setInt(0, 1, -1);
  mk::View &files = dirs.subview(0, 2);
  files.insertRows(0, 1);
  files.setBytes(0, 0, "main.tcl");
  files.setInt(0, 1, 3);
  files.setBytes(0, 3, "abc");
  Kit back;
  ASSERT_TRUE(DecodeArchive(mk::writeStream(s), nullptr, &back, &error)) << error;
  ASSERT_EQ(back.files.size(), 1u);
  EXPECT_EQ(back.files[0].mode, 0u);
  EXPECT_FALSE(back.files[0].isLink());
  EXPECT_EQ(back.files[0].stored, "abc");
}

TEST(Kit, DamagedContentIsReported) {
  struct Case {
    KitFile f;
    std::string stored;
    const char *message;
  } cases[] = {
      {File("a", 10, 0), "not zlib data", "damaged"},
      {File("b", 99, 0), StoreContent(std::string(100, 'x'), 6, false), "does not expand to its size 99"},
      {File("c", 101, 0), StoreContent(std::string(100, 'x'), 6, false), "damaged"},
      // A size far beyond what the content can expand to is found out
      // before any work, without a buffer of that size.
      {File("d", 0x7ffffff0, 0), StoreContent(std::string(100, 'x'), 6, false), "stored bytes can hold"},
  };
  for (Case &c : cases) {
    // File() leaves stored empty, so both stored and storedSize are set from the case.
    c.f.stored = c.stored;
    c.f.storedSize = uint32_t(c.stored.size());
    std::string out, error;
    EXPECT_FALSE(ExpandFile(c.f, &out, &error)) << c.f.path;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(Kit, BadArchivesAreRefused) {
  Kit kit;
  kit.dirs = {"", "d"};
  kit.files = {File("d/f", 1, 0)};
  std::string good, error;
  ASSERT_TRUE(EncodeArchive(&kit, {"x"}, &good, &error)) << error;
  Kit back;
  // Half an image, and text that only begins like an archive, must both be refused.
  EXPECT_FALSE(DecodeArchive(good.substr(0, good.size() / 2), nullptr, &back, &error));
  EXPECT_FALSE(DecodeArchive("JL garbage", nullptr, &back, &error));
  // A folder named ".." would let extract write outside its folder.
  Kit dots = kit;
  dots.dirs = {"", ".."};
  dots.files = {File("../f", 1, 0)};
  std::string image;
  ASSERT_TRUE(EncodeArchive(&dots, {"x"}, &image, &error)) << error;
  // The ".." folder encodes without complaint; only decoding refuses it, reporting damage.
  EXPECT_FALSE(DecodeArchive(image, nullptr, &back, &error));
  EXPECT_NE(error.find("damaged"), std::string::npos) << error;
}

// Packing into memory, as the builder packs into its output file.
struct Packed {
  std::vector<KitFile> files;
  std::vector<std::string> warnings;
  uint64_t end = 0;
  std::string error;
};

// Writes may arrive at any position and in any order. The string grows with zero bytes up to pos +
// len and is then overwritten.
class MemorySink : public PackSink {
 public:
  bool Write(uint64_t pos, const char *data, size_t len, std::string *) override {
    if (bytes.size() < pos + len) bytes.resize(pos + len);
    bytes.replace(pos, len, data, len);
    return true;
  }
  std::string bytes;

  bool Pack(std::vector<PackSource> *sources, unsigned threads, Packed *out) {
    PackJob job;
    job.threads = threads;
    // The first file is placed at offset 8, and bytes 0 to 7 stay zero.
    job.start = 8;
    job.limit = 0x7fffffff;
    return PackAll(sources, job, this, &out->files, &out->end, &out->warnings, &out->error);
  }
};

std::string Random(size_t n, uint32_t seed) {
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
    out += char(seed >> 24);
  }
  return out;
}

TEST_F(TempDir, PackStreamsFilesOfAnySizeAndReadsThemBack) {
  std::string text;
  // Lines are appended until the text reaches 3 MiB (3u << 20).
  for (int i = 0; text.size() < (3u << 20); ++i) text += "line " + std::to_string(i) + " of a long text\n";
  std::string marker = std::string(kTailMarker);
  struct Case {
    std::string name, content;
    int level;
    bool compressed;
  } cases[] = {
      {"text over many pieces", text, 6, true},
      {"random over many pieces", Random(1 << 20, 7), 6, false},
      {"random, then text", Random(20000, 8) + text.substr(0, 200000), 6, false},
      {"small text", "hello hello hello hello hello hello", 9, true},
      {"random with the marker between pieces", Random(262140, 9) + marker + Random(300000, 10), 6, true},
      {"marker at level 0", "abc" + marker + "def", 0, true},
      {"empty", "", 6, false},
  };
  std::vector<PackSource> sources;
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    Write("f" + std::to_string(i), cases[i].content);
    PackSource s;
    s.path = cases[i].name;
    s.disk = dir_ + "/f" + std::to_string(i);
    s.level = cases[i].level;
    sources.push_back(s);
  }
  // Each thread count must give the same layout: files are stored back to back from offset 8, in
  // source order.
  for (unsigned threads : {1u, 3u}) {
    MemorySink sink;
    Packed p;
    ASSERT_TRUE(sink.Pack(&sources, threads, &p)) << p.error;
    EXPECT_EQ(p.end, sink.bytes.size());
    uint64_t at = 8;
    std::string error;
    for (size_t i = 0; i < p.files.size(); ++i) {
      KitFile &f = p.files[i];
      EXPECT_EQ(f.storedAt, at) << cases[i].name;
      at += f.storedSize;
      // stored views the sink's bytes directly, so the sink must outlive the loop.
      f.stored = std::string_view(sink.bytes).substr(size_t(f.storedAt), f.storedSize);
      EXPECT_EQ(f.compressed(), cases[i].compressed) << cases[i].name;
      EXPECT_EQ(f.stored.find(kTailMarker), std::string::npos) << cases[i].name;
      // The check made as the bytes went out, also of files stored over
      // again another way (the marker cases), is that of the bytes stored.
      EXPECT_TRUE(f.hasCheck) << cases[i].name;
      EXPECT_EQ(f.check, integrity::Checksum(f.stored)) << cases[i].name;
      std::string content;
      ASSERT_TRUE(ExpandFile(f, &content, &error)) << cases[i].name << ": " << error;
      EXPECT_TRUE(content == cases[i].content) << cases[i].name;
    }
  }
}

TEST_F(TempDir, PackRefusesFilesTooLargeBeforeReadingThem) {
  // Sparse: 3 GB that take no room, refused by their size alone.
  std::string path = dir_ + "/huge";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate makes a sparse 3,000,000,000-byte file that uses no disk space.
  ASSERT_EQ(ftruncate(fd, off_t(3000000000LL)), 0);
  close(fd);
  std::vector<PackSource> sources(1);
  sources[0].path = "huge";
  sources[0].disk = path;
  MemorySink sink;
  Packed p;
  EXPECT_FALSE(sink.Pack(&sources, 1, &p));
  EXPECT_NE(p.error.find("more than the archive's limit"), std::string::npos) << p.error;
  // The size alone causes the refusal, so nothing reaches the sink.
  EXPECT_EQ(sink.bytes.size(), 0u);
}

}  // namespace
}  // namespace builder
