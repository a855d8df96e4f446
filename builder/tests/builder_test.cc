#include <stdlib.h>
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

namespace builder {
namespace {

// An archive trailer for an archive of `length` bytes before it.
std::string Trailer(uint32_t length) {
  std::string t("\x80\x00\x00\x00", 4);
  for (int s = 24; s >= 0; s -= 8) t += char(length >> s);
  t += std::string("\x80\x00\x00\x10", 4) + std::string(4, '\0');
  return t;
}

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

std::string Inflate(const std::string &z, size_t size) {
  std::string out(size, '\0');
  uLongf len = size;
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef *>(&out[0]), &len, reinterpret_cast<const Bytef *>(z.data()), z.size()),
            Z_OK);
  return out;
}

TEST(Store, CompressedOnlyWhenShorterOrRequired) {
  std::string text(5000, 'x');
  std::string random;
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

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/buildertestXXXXXX";
    dir_ = mkdtemp(t);
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }
  void Write(const std::string &rel, const std::string &data) {
    std::ofstream(dir_ + "/" + rel, std::ios::binary) << data;
  }
  std::string dir_;
};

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

TEST(Kit, RoundTripThroughTheArchive) {
  Kit kit;
  kit.dirs = {"", "lib", "lib/x"};
  std::string big(100000, 'q');
  kit.files = {
      {"boot.tcl", 8, 1700000000, "set x 1\n"},
      {"lib/x/big", uint32_t(big.size()), 5, StoreContent(big, 6, false)},
      {"lib/x/empty", 0, 6, ""},
      {"main.tcl", 3, 7, "abc"},
  };
  Kit copy = kit;
  std::string image, error;
  ASSERT_TRUE(EncodeArchive(&copy, &image, &error)) << error;
  Kit back;
  ASSERT_TRUE(DecodeArchive(image, &back, &error)) << error;
  EXPECT_EQ(back.dirs, kit.dirs);
  ASSERT_EQ(back.files.size(), kit.files.size());
  for (size_t i = 0; i < kit.files.size(); ++i) {
    EXPECT_EQ(back.files[i].path, kit.files[i].path);
    EXPECT_EQ(back.files[i].size, kit.files[i].size);
    EXPECT_EQ(back.files[i].date, kit.files[i].date);
    EXPECT_EQ(back.files[i].stored, kit.files[i].stored);
  }
  std::string content;
  ASSERT_TRUE(ExpandFile(back.files[1], &content, &error)) << error;
  EXPECT_TRUE(content == big);
  // The same kit gives the same bytes.
  copy = kit;
  std::string again;
  ASSERT_TRUE(EncodeArchive(&copy, &again, &error)) << error;
  EXPECT_TRUE(again == image);
}

TEST(Kit, DamagedContentIsReported) {
  struct Case {
    KitFile f;
    const char *message;
  } cases[] = {
      {{"a", 10, 0, "not zlib data"}, "damaged"},
      {{"b", 99, 0, StoreContent(std::string(100, 'x'), 6, false)}, "does not expand to its size 99"},
      {{"c", 101, 0, StoreContent(std::string(100, 'x'), 6, false)}, "damaged"},
  };
  for (const Case &c : cases) {
    std::string out, error;
    EXPECT_FALSE(ExpandFile(c.f, &out, &error)) << c.f.path;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(Kit, BadArchivesAreRefused) {
  Kit kit;
  kit.dirs = {"", "d"};
  kit.files = {{"d/f", 1, 0, "x"}};
  std::string good, error;
  ASSERT_TRUE(EncodeArchive(&kit, &good, &error)) << error;
  Kit back;
  EXPECT_FALSE(DecodeArchive(good.substr(0, good.size() / 2), &back, &error));
  EXPECT_FALSE(DecodeArchive("JL garbage", &back, &error));
  // A folder named ".." would let extract write outside its folder.
  Kit dots = kit;
  dots.dirs = {"", ".."};
  dots.files = {{"../f", 1, 0, "x"}};
  std::string image;
  ASSERT_TRUE(EncodeArchive(&dots, &image, &error)) << error;
  EXPECT_FALSE(DecodeArchive(image, &back, &error));
  EXPECT_NE(error.find("damaged"), std::string::npos) << error;
}

}  // namespace
}  // namespace builder
