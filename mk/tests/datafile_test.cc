// Reading and writing datafiles against fixtures that Metakit itself wrote,
// and against damaged and crafted input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "mk/datafile.h"
#include "tools/mkdump/dump.h"
#include "mk/format.h"
#include "mk/parse.h"
#include "mk/stored.h"

namespace mk {
namespace {

using mkdump::dumpContent;
using mkdump::dumpFile;

const char *kAll[] = {"archive",   "bigendian", "bigview", "binary", "emptyviews", "extend",
                      "floats",    "intedges",  "intwidths", "memos", "minimal",   "multicommit",
                      "nested",    "people",    "prefixed", "recursive", "saved",   "strings",
                      "types",     "utf8",      "typeletter", "emptyname", "bracename"};
// Fixtures that a writer following the format reproduces byte for byte.
const char *kExact[] = {"minimal", "people",    "types",  "intwidths", "intedges", "floats",
                        "strings", "utf8",      "binary", "memos",     "bigview",  "nested",
                        "recursive", "emptyviews", "archive", "saved",  "bigendian", "prefixed",
                        "typeletter", "emptyname", "bracename"};

// The folder is given by the build (VELMOX_FIXTURES); the environment below
// checks it before any test runs.
std::string fixtureDir() {
  const char *dir = std::getenv("VELMOX_FIXTURES");
  return std::string(dir ? dir : "") + "/";
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const std::string &name) { return slurp(fixtureDir() + name + ".mk"); }

// Every fixture and its dump must be readable and non-empty, or no test runs:
// one clear failure instead of each test failing on empty input.
class FixtureFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("VELMOX_FIXTURES"), nullptr) << "VELMOX_FIXTURES is not set";
    for (const char *name : kAll) {
      for (const char *ext : {".mk", ".txt"}) {
        std::string path = fixtureDir() + name + ext;
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        ASSERT_TRUE(in.good() && in.tellg() > 0)
            << "missing or empty Metakit fixture " << path << " (the folder mk/tests/fixtures)";
      }
    }
  }
};
const auto *const fixtureFolder = ::testing::AddGlobalTestEnvironment(new FixtureFolder);

Storage load(const std::string &bytes, Location *loc = nullptr) {
  Storage s;
  Location l;
  Status st = readFile(bytes, &s, &l);
  EXPECT_TRUE(st.ok()) << st.message();
  if (loc) *loc = l;
  return s;
}

// A file opened in place: its storage reads values from the file when they
// are first used, and commits go back into it.
struct InPlace {
  Storage s;
  std::unique_ptr<Datafile> file;
};

InPlace openIn(const std::string &path) {
  InPlace o;
  Status st = openFile(path, &o.s, &o.file);
  EXPECT_TRUE(st.ok()) << st.message();
  return o;
}

LayoutPtr layout(const char *text) {
  LayoutPtr l;
  Status st = parseStructure(text, &l);
  EXPECT_TRUE(st.ok()) << st.message();
  return l;
}

// Hands out the bytes in small pieces, then end of data (or an error).
class PieceSource : public Source {
 public:
  PieceSource(std::string data, size_t piece, bool failAtEnd = false)
      : data_(std::move(data)), piece_(piece), failAtEnd_(failAtEnd) {}
  long read(char *buf, size_t len) override {
    if (pos_ == data_.size()) return failAtEnd_ ? -1 : 0;
    size_t n = std::min({len, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return long(n);
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t piece_;
  bool failAtEnd_;
  size_t pos_ = 0;
};

class TempFile {
 public:
  TempFile() {
    char name[] = "/tmp/mktestXXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = name;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string &path() const { return path_; }
  std::string read() const { return slurp(path_); }
  void write(const std::string &bytes) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

 private:
  std::string path_;
};

TEST(Fixtures, ExactOnesAreWrittenBackByteForByte) {
  for (const char *name : kExact) {
    std::string bytes = fixture(name);
    Location loc;
    Storage s = load(bytes, &loc);
    std::string expected = bytes.substr(size_t(loc.start));
    std::string written = writeStream(s);
    if (std::string(name) == "strings") {
      // The high nibble after the last 4-bit entry at 184 is left undefined.
      ASSERT_GT(expected.size(), 184u);
      expected[184] &= 0x0F;
    }
    EXPECT_EQ(written.size(), expected.size()) << name;
    EXPECT_TRUE(written == expected) << name << ": first difference at "
                                     << std::mismatch(written.begin(), written.end(), expected.begin())
                                                .first - written.begin();
  }
}

TEST(Fixtures, LoadSaveLoadKeepsEveryValue) {
  for (const char *name : kAll) {
    Storage s = load(fixture(name));
    std::string saved = writeStream(s);
    Storage again;
    Status st = readStream(saved, &again);
    ASSERT_TRUE(st.ok()) << name << ": " << st.message();
    EXPECT_EQ(dumpContent(again), dumpContent(s)) << name;
  }
}

TEST(Streams, LoadAcceptsExactlyOneDatafile) {
  for (const char *name : kAll) {
    std::string bytes = fixture(name);
    Location loc;
    Storage opened = load(bytes, &loc);
    std::string tail = bytes.substr(size_t(loc.start));
    Storage loaded;
    Status st = readStream(tail, &loaded);
    if (std::string(name) == "extend") {
      // Its header keeps the length of the first generation.
      EXPECT_FALSE(st.ok());
      continue;
    }
    ASSERT_TRUE(st.ok()) << name << ": " << st.message();
    EXPECT_EQ(dumpContent(loaded), dumpContent(opened)) << name;
    EXPECT_FALSE(loaded.bigEndian);  // loaded data saves in this machine's order
    // The same through a source that hands over odd-sized pieces; the read
    // stops at the datafile's end and leaves what follows.
    PieceSource src(tail + "MORE", 7);
    Storage pieces;
    st = readStream(&src, &pieces);
    ASSERT_TRUE(st.ok()) << name << ": " << st.message();
    EXPECT_EQ(dumpContent(pieces), dumpContent(opened)) << name;
    EXPECT_EQ(src.consumed(), tail.size()) << name;
  }
  Storage s;
  EXPECT_FALSE(readStream(fixture("people") + "x", &s).ok());  // a byte too many
}

TEST(Streams, EarlyEndAndReadErrorsFailWithoutWaiting) {
  std::string bytes = fixture("archive");
  Storage s = load(fixture("people"));
  std::string before = dumpContent(s);
  for (size_t len = 0; len < bytes.size(); ++len) {
    PieceSource src(bytes.substr(0, len), 64);
    Status st = readStream(&src, &s);
    EXPECT_FALSE(st.ok()) << len;
    EXPECT_TRUE(st.isCorrupt()) << len;
  }
  PieceSource failing(bytes.substr(0, 100), 64, true);
  Status st = readStream(&failing, &s);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(st.isIoError()) << st.message();
  EXPECT_EQ(dumpContent(s), before);  // failures leave the storage alone
  // A header that claims 2 GiB of data that never comes.
  std::string huge = bytes.substr(0, 8);
  fmt::putBE32(reinterpret_cast<uint8_t *>(&huge[4]), 0x7FFFFFF0);
  PieceSource claim(huge + std::string(1000, '\0'), 4096);
  EXPECT_FALSE(readStream(&claim, &s).ok());
}

TEST(Reader, FindsDatafilesBehindForeignData) {
  std::string people = fixture("people");
  std::string prefix(1000, 'x');
  Location loc;
  Storage s = load(prefix + people, &loc);
  EXPECT_EQ(loc.start, 1000u);
  EXPECT_EQ(loc.end, 1000u + people.size());
  ASSERT_NE(s.view("people"), nullptr);
  EXPECT_EQ(s.view("people")->rows(), 2u);
  // Foreign bytes after the datafile, announced by a 9x skip mark.
  std::string trailer = "TAIL-DATA";
  uint8_t mark[8];
  fmt::putMark(mark, 0x93, 5, uint32_t(trailer.size()));
  std::string tailed = prefix + people + trailer + std::string(reinterpret_cast<char *>(mark), 8);
  Storage t = load(tailed, &loc);
  EXPECT_EQ(loc.start, 1000u);
  EXPECT_EQ(loc.end, 1000u + people.size());
  EXPECT_EQ(dumpContent(t), dumpContent(s));
  // No datafile at all: an empty storage.
  Storage e = load(std::string(5000, 'z'), &loc);
  EXPECT_FALSE(loc.found);
  EXPECT_EQ(e.root.layout()->props.size(), 0u);
}

TEST(Dump, OffsetNamesADatafileFollowedByOtherBytes) {
  std::string people = fixture("people");
  std::string file = std::string(100, 'p') + people + "kestova-tail-section-bytes";
  std::string out;
  EXPECT_FALSE(dumpFile(file, "f", nullptr, &out).ok());  // nothing ends the file
  uint64_t at = 100;
  ASSERT_TRUE(dumpFile(file, "f", &at, &out).ok());
  std::string expected = slurp(fixtureDir() + "people.txt");
  // Same content; the file is longer, starts later, and a channel running to
  // its end delivers more than the datafile, which load refuses.
  auto replace = [&](const std::string &from, const std::string &to) {
    expected.replace(expected.find(from), from.size(), to);
  };
  replace("file people.mk", "file f");
  replace("bytes 73", "bytes " + std::to_string(file.size()));
  replace("start 0", "start 100");
  replace("load ok", "load error load error");
  EXPECT_EQ(out, expected);
  at = 99;
  EXPECT_FALSE(dumpFile(file, "f", &at, &out).ok());
  at = 1u << 30;
  EXPECT_FALSE(dumpFile(file, "f", &at, &out).ok());
}

TEST(Reader, OldFormatIsReportedAsUnsupported) {
  std::string old = "JL\x1a\x80" + std::string(60, '\0');
  Storage s;
  Location loc;
  Status st = readFile(old, &s, &loc);
  EXPECT_TRUE(st.isNotSupported()) << st.message();
  EXPECT_NE(st.message().find("pre-2.0"), std::string::npos);
}

// Every prefix of a datafile: never a crash; as a stream always an error;
// from the end only "no datafile" or an error (never wrong content).
TEST(Damage, TruncationsEndInErrors) {
  for (const char *name : {"people", "archive", "bigendian", "nested", "recursive", "types"}) {
    std::string bytes = fixture(name);
    for (size_t len = 0; len < bytes.size(); ++len) {
      std::string cut = bytes.substr(0, len);
      Storage s;
      Location loc;
      EXPECT_FALSE(readStream(cut, &s).ok()) << name << " " << len;
      Status st = readFile(cut, &s, &loc);
      if (st.ok()) {
        EXPECT_FALSE(loc.found) << name << " " << len;
      }
    }
  }
}

// Every byte of the root structure and trailer flipped, and every byte of
// some whole files: each read ends in a storage or an error, never a crash
// (run under the sanitizers to see out-of-bounds reads).
TEST(Damage, CorruptedBytesNeverCrash) {
  for (const char *name : {"people", "archive", "bigendian", "nested", "types", "memos"}) {
    std::string bytes = fixture(name);
    Location loc;
    load(bytes, &loc);
    size_t n = bytes.size();
    for (size_t i = 0; i < n; ++i) {
      if (n > 1000 && i > 64 && i + 200 < n) continue;  // large files: head, root and trailer
      for (int x : {0x01, 0x80, 0xFF}) {
        std::string bad = bytes;
        bad[i] = char(bad[i] ^ x);
        Storage s;
        Location l;
        (void)readFile(bad, &s, &l);
        (void)readStream(bad, &s);
      }
    }
  }
}

// Targeted damage to structure and trailer that must be reported.
TEST(Damage, BrokenStructureAndTrailerAreErrors) {
  std::string people = fixture("people");  // root at 32, 25 bytes; structure at 34
  struct Case {
    const char *what;
    size_t at;
    int value;
  } cases[] = {
      {"type letter", 34 + 18, '7'},
      {"closing bracket", 34 + 19, ','},
      {"opening bracket", 34 + 6, ':'},
      {"structure length", 33, 0xFF},
      {"root reserved", 32, 0x81},
      {"root rows", 54, 0x82},
      {"column position", 56, 0xFF},
      {"column size", 55, 0xFF},
      {"root length", 0x41 + 3, 0x30},
      {"root position", 0x41 + 7, 0x21},
      {"skip offset", 0x39 + 7, 0x38},
      {"header letters", 0, 'K'},
      {"header byte 2", 2, 0x0A},
      {"age column", 23 + 8, 0x85},
      {"name sizes", 18, 0x47},
  };
  for (const Case &c : cases) {
    std::string bad = people;
    bad[c.at] = char(c.value);
    Storage s;
    Location loc;
    Status st = readFile(bad, &s, &loc);
    EXPECT_TRUE(st.isCorrupt() || (st.ok() && !loc.found)) << c.what << ": " << st.message();
    EXPECT_TRUE(readStream(bad, &s).isCorrupt()) << c.what;
  }
}

// Builds a datafile by hand: header, the given body at 8, root, trailer.
std::string craft(const std::string &body, const std::string &structure, const std::string &refs) {
  std::string root;
  fmt::putVarint(&root, 0);
  fmt::putVarint(&root, int32_t(structure.size()));
  root += structure;
  fmt::putVarint(&root, 1);
  root += refs;
  std::string f = "JL\x1a" + std::string(5, '\0') + body;
  uint32_t rootPos = uint32_t(f.size());
  f += root;
  uint8_t marks[16];
  fmt::putMark(marks, 0x80, 0, uint32_t(f.size()));
  fmt::putMark(marks + 8, 0x80, uint32_t(root.size()), rootPos);
  f.append(reinterpret_cast<char *>(marks), 16);
  fmt::putBE32(reinterpret_cast<uint8_t *>(&f[4]), uint32_t(f.size()));
  return f;
}

std::string varints(std::initializer_list<int32_t> vs) {
  std::string s;
  for (int32_t v : vs) fmt::putVarint(&s, v);
  return s;
}

TEST(Damage, CraftedFilesCannotDemandUnboundedWork) {
  Storage s;
  // A view claiming 2^31-1 rows whose columns are all empty.
  std::string seq = varints({0, 0x7FFFFFFF, 0, 0});
  std::string f = craft(seq, "v[a:I,b:I]", varints({int32_t(seq.size()), 8}));
  Status st = readStream(f, &s);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("more values"), std::string::npos) << st.message();
  // One column referenced by every row of a view: the bytes it would take
  // exceed the file.
  std::string item(5000, 'x');
  std::string body = item;
  int32_t memoPos = int32_t(8 + body.size());
  body += varints({0, 5000, 8});
  std::string seqs;
  for (int i = 0; i < 200; ++i) seqs += varints({0, 1, 0, int32_t(varints({0, 5000, 8}).size()), memoPos});
  int32_t vPos = int32_t(8 + body.size());
  body += seqs;
  std::string top = varints({0, 200, int32_t(seqs.size()), vPos});
  int32_t topPos = int32_t(8 + body.size());
  body += top;
  f = craft(body, "t[s[b:B]]", varints({int32_t(top.size()), topPos}));
  st = readStream(f, &s);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("larger than the file"), std::string::npos) << st.message();
  // Many empty subviews of a wide layout: two bytes each in the file, but
  // each would own a column per property.
  std::string wide = "t[s[";
  for (int i = 0; i < 300; ++i) wide += (i ? ",p" : "p") + std::to_string(i) + ":I";
  wide += "]]";
  std::string empties;
  for (int i = 0; i < 10000; ++i) empties += varints({0, 0});
  std::string topSeq = varints({0, 10000, int32_t(empties.size()), 8});
  f = craft(empties + topSeq, wide,
            varints({int32_t(topSeq.size()), int32_t(8 + empties.size())}));
  st = readStream(f, &s);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("more values"), std::string::npos) << st.message();
  // Recursive subviews nested deeper than the limit.
  std::string chain = varints({0, 0});
  std::string b;
  int32_t pos = 8;
  for (int depth = 0; depth < kMaxDepth + 5; ++depth) {
    b += chain;
    chain = varints({0, 1, int32_t(chain.size()), pos});
    pos = int32_t(8 + b.size());
  }
  b += chain;
  f = craft(b, "t[k[^]]", varints({int32_t(chain.size()), pos}));
  st = readStream(f, &s);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("nested deeper"), std::string::npos) << st.message();
}

Storage sample() {
  Storage s;
  s.root.restructure(layout("dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:B]],n[x:L,y:D,f:F]"));
  View &dirs = *s.view("dirs");
  dirs.insertRows(0, 2);
  dirs.setBytes(0, 0, "<root>");
  dirs.setInt(0, 1, -1);
  dirs.setBytes(1, 0, "lib");
  View &files = dirs.subview(0, 2);
  files.insertRows(0, 3);
  const char *names[] = {"boot.tcl", "main.tcl", "big.bin"};
  for (size_t i = 0; i < 3; ++i) {
    files.setBytes(i, 0, names[i]);
    std::string data = i == 2 ? std::string(20000, '\x01') : std::string("puts ") + names[i];
    files.setInt(i, 1, int64_t(data.size()));
    files.setInt(i, 2, 1700000000 + int64_t(i));
    files.setBytes(i, 3, data);
  }
  View &n = *s.view("n");
  n.insertRows(0, 1);
  n.setInt(0, 0, -5000000000LL);
  n.setReal(0, 1, 2.5);
  n.setReal(0, 2, -0.5);
  return s;
}

// Loaded items refer to the loaded bytes: they must stay valid when the
// storage is moved, copied from or changed, and after the source is gone.
TEST(Streams, LoadedItemsOutliveEverythingElse) {
  std::string image = writeStream(sample());
  Storage copy;
  {
    Storage loaded;
    {
      PieceSource src(image, 4096);
      ASSERT_TRUE(readStream(&src, &loaded).ok());
    }
    View &files = loaded.view("dirs")->subview(0, 2);
    EXPECT_EQ(files.getBytes(2, 3), std::string(20000, '\x01'));
    files.setBytes(0, 3, "puts changed");
    copy.root.restructure(loaded.root.layout());
    copy.root.copyRow(0, loaded.root, 0);
  }
  View &files = copy.view("dirs")->subview(0, 2);
  EXPECT_EQ(files.getBytes(0, 3), "puts changed");
  EXPECT_EQ(files.getBytes(1, 3), "puts main.tcl");
  EXPECT_EQ(files.getBytes(2, 3), std::string(20000, '\x01'));
  EXPECT_EQ(copy.view("dirs")->getBytes(1, 0), "lib");
  Storage again;
  ASSERT_TRUE(readStream(writeStream(copy), &again).ok());
  EXPECT_EQ(dumpContent(again), dumpContent(copy));
}

// sample() written the way the installer builder writes an archive: the
// files' contents first, placed by the caller, then what writeStreamAfter
// gives (*rest).
std::string imageWithPlacedItems(std::string *rest) {
  Storage s = sample();
  View &files = s.view("dirs")->subview(0, 2);
  std::string image(fmt::kHeaderSize, '\0');
  std::vector<std::pair<uint32_t, uint32_t>> at(files.rows());
  for (size_t r = 0; r < files.rows(); ++r) {
    std::string data(files.getBytes(r, 3));
    at[r] = {uint32_t(image.size()), uint32_t(data.size())};
    image += data;
    files.setBytes(r, 3, "");
  }
  PlacedItems placed = [&](const View &v, size_t col, size_t row, uint32_t *pos, uint32_t *size) {
    if (&v != &files || col != 3) return false;
    *pos = at[row].first;
    *size = at[row].second;
    return true;
  };
  std::string header;
  Status st = writeStreamAfter(s, image.size(), placed, &header, rest);
  EXPECT_TRUE(st.ok()) << st.message();
  image.replace(0, header.size(), header);
  image += *rest;
  return image;
}

// Items written ahead of the rest of the image read back as if the image
// held them itself, whatever their size: a writer can place items that do
// not fit in memory piece by piece.
TEST(Writer, PlacedItemsReadBackInPlace) {
  std::string rest;
  std::string image = imageWithPlacedItems(&rest);
  Storage back;
  Status st = readStream(image, &back);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(dumpContent(back), dumpContent(sample()));
  // The items' bytes are not written twice.
  EXPECT_LT(rest.size(), 20000u);
}

// An opened file keeps the widths its I columns were stored with (Metakit
// only ever widens a column); loaded data is repacked minimally.
TEST(Writer, OpenedFilesKeepColumnWidthsLoadedOnesRepack) {
  Storage s;
  s.root.restructure(layout("people[name:S,age:I]"));
  View &v = *s.view("people");
  v.insertRows(0, 2);
  v.setBytes(0, 0, "alice");
  v.setBytes(1, 0, "bob");
  v.setInt(0, 1, 30);
  v.setInt(1, 1, 1000);
  v.setInt(1, 1, 31);  // the column stays 16-bit
  std::string wide = writeStream(s);
  EXPECT_EQ(wide.substr(19, 4), std::string("\x1e\x00\x1f\x00", 4));
  EXPECT_EQ(writeStream(load(wide)), wide);
  Storage loaded;
  ASSERT_TRUE(readStream(wide, &loaded).ok());
  std::string narrow = writeStream(loaded);
  EXPECT_EQ(narrow.size(), wide.size() - 2);
  EXPECT_EQ(dumpContent(load(narrow)), dumpContent(s));
}

TEST(Writer, TransientPropertiesAndInnerNulsAreNotWritten) {
  Storage s;
  s.root.restructure(layout("v[a:S]"));
  auto l = std::make_shared<Layout>(*s.view("v")->layout());
  Property extra;
  extra.name = "tmp";
  extra.type = Type::kInt;
  extra.transient = true;
  l->props.push_back(extra);
  View &v = *s.view("v");
  v.restructure(l);
  v.insertRows(0, 1);
  v.setBytes(0, 0, std::string("ab\0cd", 5));
  v.setInt(0, 1, 42);
  Storage back;
  ASSERT_TRUE(readStream(writeStream(s), &back).ok());
  EXPECT_EQ(formatStructure(*back.root.layout()), "v[a:S]");
  EXPECT_EQ(back.view("v")->getBytes(0, 0), "ab");
}

TEST(Writer, LayoutsThatCannotReadBackAreRefused) {
  const char *names[] = {"a,b", "a[b", "a]", "a:b", "Dup"};
  for (const char *name : names) {
    Storage s;
    auto l = std::make_shared<Layout>();
    Property dup;
    dup.name = "dup";
    dup.type = Type::kInt;
    l->props.push_back(dup);
    Property p;
    p.name = name;
    p.type = Type::kString;
    l->props.push_back(p);
    Property top;
    top.name = "v";
    top.type = Type::kView;
    top.sub = l;
    auto root = std::make_shared<Layout>();
    root->props.push_back(top);
    s.root.restructure(root);
    std::string out;
    EXPECT_TRUE(writeStream(s, &out).isInvalidArgument()) << name;
    EXPECT_EQ(writeStream(s), "") << name;
    TempFile f;
    InPlace o = openIn(f.path());
    EXPECT_TRUE(commitFile(o.file.get(), &s).isInvalidArgument()) << name;
    EXPECT_EQ(f.read(), "");
  }
}

TEST(Commit, FirstCommitWritesAFreshImageAfterForeignBytes) {
  TempFile f;
  std::string prefix = "#!/bin/sh\nexec foreign\n";
  f.write(prefix);
  Storage s = sample();
  std::string image = writeStream(s);
  InPlace o = openIn(f.path());
  ASSERT_TRUE(commitFile(o.file.get(), &s).ok());
  Location loc = o.file->location();
  std::string bytes = f.read();
  EXPECT_EQ(bytes.substr(0, prefix.size()), prefix);
  EXPECT_EQ(bytes.substr(prefix.size()), image);
  EXPECT_EQ(writeStream(s), image);  // now read from what the commit wrote
  EXPECT_TRUE(loc.found);
  EXPECT_EQ(loc.start, prefix.size());
  EXPECT_EQ(loc.end, bytes.size());
  Location again;
  EXPECT_EQ(dumpContent(load(bytes, &again)), dumpContent(s));
  EXPECT_EQ(again.start, loc.start);
  // A storage without views leaves a file without data untouched.
  TempFile g;
  InPlace none = openIn(g.path());
  Storage empty;
  ASSERT_TRUE(commitFile(none.file.get(), &empty).ok());
  EXPECT_EQ(g.read(), "");
  EXPECT_FALSE(none.file->location().found);
}

// A first commit of many megabytes goes to the file in pieces while it is
// serialised: the bytes are those of the whole image all the same.
TEST(Commit, LargeFirstCommitWritesTheImage) {
  TempFile f;
  f.write("#!");
  Storage s;
  s.root.restructure(layout("big[name:S,blob:B,n:I]"));
  View &big = *s.view("big");
  big.insertRows(0, 3000);
  for (size_t r = 0; r < 3000; ++r) {
    big.setBytes(r, 0, "file" + std::to_string(r));
    big.setBytes(r, 1, std::string(r % 7 ? 3000 : 20000, char('a' + r % 26)));
    big.setInt(r, 2, int64_t(r) * 1000);
  }
  std::string image = writeStream(s);
  ASSERT_GT(image.size(), 12u << 20);
  InPlace o = openIn(f.path());
  ASSERT_TRUE(commitFile(o.file.get(), &s).ok());
  std::string bytes = f.read();
  EXPECT_TRUE(bytes == "#!" + image);
  InPlace again = openIn(f.path());
  for (size_t r : {0, 1500, 2999}) {
    EXPECT_EQ(again.s.view("big")->getBytes(r, 0), "file" + std::to_string(r));
    EXPECT_EQ(again.s.view("big")->getBytes(r, 1), s.view("big")->getBytes(r, 1));
  }
}

TEST(Commit, LaterCommitsAppendAndKeepThePreviousGeneration) {
  TempFile f;
  f.write("PREFIX");
  Storage s = sample();
  InPlace o = openIn(f.path());
  ASSERT_TRUE(commitFile(o.file.get(), &s).ok());
  std::string first = f.read();

  // Nothing changed: nothing is written.
  ASSERT_TRUE(commitFile(o.file.get(), &s).ok());
  EXPECT_EQ(f.read(), first);

  View &files = s.view("dirs")->subview(0, 2);
  files.setBytes(0, 3, "puts changed");
  s.view("dirs")->subview(1, 2).insertRows(0, 1);
  ASSERT_TRUE(commitFile(o.file.get(), &s).ok());
  Location loc = o.file->location();
  std::string second = f.read();
  // The first generation's bytes are untouched, apart from the header's length.
  ASSERT_GT(second.size(), first.size());
  std::string head = second.substr(0, first.size());
  for (size_t i = 10; i < 14; ++i) head[i] = first[i];
  EXPECT_EQ(head, first);
  EXPECT_EQ(loc.end, second.size());
  Location l2;
  Storage reread = load(second, &l2);
  EXPECT_EQ(dumpContent(reread), dumpContent(s));
  // Unchanged columns are shared: the 20000-byte item is not written again.
  EXPECT_LT(second.size() - first.size(), 2000u);
  // The header length covers the whole datafile, so it loads as a stream too.
  Storage streamed;
  ASSERT_TRUE(readStream(second.substr(6), &streamed).ok());
  EXPECT_EQ(dumpContent(streamed), dumpContent(s));
  // The file as the engine left it reads with its own dump tool's view.
  std::string dump;
  ASSERT_TRUE(dumpFile(second, "x.mk", nullptr, &dump).ok());
  EXPECT_NE(dump.find("load ok"), std::string::npos);
}

// Replays the states an interrupted second commit can leave behind: after
// the skip mark at the future end, after any part of the new segment, and
// after the commit mark but before the header's length. Each reads as the
// previous generation, or (the last) as the new one.
TEST(Commit, InterruptedCommitLeavesThePreviousStateReadable) {
  TempFile f;
  Storage s = sample();
  InPlace o = openIn(f.path());
  ASSERT_TRUE(commitFile(o.file.get(), &s).ok());
  std::string first = f.read();
  std::string firstDump = dumpContent(s);
  s.view("n")->setReal(0, 1, 7.25);
  s.view("dirs")->setBytes(1, 0, "library");
  ASSERT_TRUE(commitFile(o.file.get(), &s).ok());
  std::string second = f.read();
  size_t commitAt = second.size() - 8;
  EXPECT_EQ(commitAt % 8, 0u);  // the commit mark never straddles a sector
  uint8_t back[8];
  fmt::putMark(back, 0x80, 0, uint32_t(commitAt - first.size()));
  std::string oldHeader = first.substr(0, 8);
  for (size_t k = 0; k <= commitAt - first.size(); k += 3) {
    std::string state = first + second.substr(first.size(), k);
    state.resize(commitAt, '\0');
    state.append(reinterpret_cast<char *>(back), 8);
    Location l;
    EXPECT_EQ(dumpContent(load(state, &l)), firstDump) << k;
    EXPECT_EQ(l.end, first.size());
  }
  std::string noHeader = oldHeader + second.substr(8);
  EXPECT_EQ(dumpContent(load(noHeader)), dumpContent(s));
}

// Commits into files Metakit wrote: several generations, extend mode,
// an archive behind foreign bytes. Afterwards the file opens with the new
// content and, from its header on, also loads as a stream.
TEST(Commit, IntoReferenceFiles) {
  for (const char *name : {"multicommit", "extend", "prefixed", "memos", "archive"}) {
    TempFile f;
    std::string before = fixture(name);
    f.write(before);
    InPlace o = openIn(f.path());
    Storage &s = o.s;
    View *v = &s.root.subview(0, 0);
    v->insertRows(v->rows(), 1);
    ASSERT_TRUE(commitFile(o.file.get(), &s).ok()) << name;
    Location loc = o.file->location();
    std::string after = f.read();
    EXPECT_EQ(after.substr(0, size_t(loc.start)), before.substr(0, size_t(loc.start))) << name;
    Location l2;
    EXPECT_EQ(dumpContent(load(after, &l2)), dumpContent(s)) << name;
    EXPECT_EQ(l2.start, loc.start);
    Storage streamed;
    ASSERT_TRUE(readStream(after.substr(size_t(loc.start)), &streamed).ok()) << name;
    EXPECT_EQ(dumpContent(streamed), dumpContent(s)) << name;
  }
}

TEST(Commit, BigEndianFilesStayBigEndian) {
  TempFile f;
  f.write(fixture("bigendian"));
  InPlace o = openIn(f.path());
  Storage &s = o.s;
  ASSERT_TRUE(s.bigEndian);
  View *v = s.view(std::string(s.root.layout()->props[0].name));
  ASSERT_NE(v, nullptr);
  v->insertRows(v->rows(), 1);
  ASSERT_TRUE(commitFile(o.file.get(), &s).ok());
  std::string bytes = f.read();
  Storage back = load(bytes);
  EXPECT_TRUE(back.bigEndian);
  EXPECT_EQ(dumpContent(back), dumpContent(s));
  EXPECT_EQ(bytes.substr(size_t(fixture("bigendian").size()), 2), "LJ");  // extend mark
}

TEST(Commit, RefusesAFileThatChangedUnderneath) {
  TempFile f;
  Storage s = sample();
  InPlace o = openIn(f.path());
  ASSERT_TRUE(commitFile(o.file.get(), &s).ok());
  f.write("something else entirely");
  s.view("n")->setInt(0, 0, 1);
  EXPECT_TRUE(commitFile(o.file.get(), &s).isIoError());
  EXPECT_EQ(f.read(), "something else entirely");
}

// ---- files opened in place ----

// What reading bytes whole gives, and what opening them in place and then
// using every value gives: either a failure or the content.
struct Outcome {
  bool ok;
  std::string content;
  bool operator==(const Outcome &o) const { return ok == o.ok && content == o.content; }
};
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
  return out << (o.ok ? "ok" : "error") << " " << o.content.size() << " bytes of dump";
}

Outcome readWhole(const std::string &bytes) {
  Storage s;
  Location loc;
  if (!readFile(bytes, &s, &loc).ok()) return {false, ""};
  return {true, dumpContent(s)};
}

Outcome readInPlace(const TempFile &f, const std::string &bytes) {
  f.write(bytes);
  Storage s;
  std::unique_ptr<Datafile> file;
  if (!openFile(f.path(), &s, &file).ok()) return {false, ""};
  try {
    std::string content = dumpContent(s);
    // Also the columns of the root that no dump shows.
    if (!readAll(&s).ok()) return {false, ""};
    return {true, content};
  } catch (const DataError &) {
    return {false, ""};
  }
}

TEST(InPlace, EveryFixtureReadsAsWhenReadWhole) {
  TempFile f;
  for (const char *name : kAll) {
    std::string bytes = fixture(name);
    Outcome whole = readWhole(bytes);
    ASSERT_TRUE(whole.ok) << name;
    EXPECT_EQ(readInPlace(f, bytes), whole) << name;
  }
}

// The damage of the whole-read tests, through files opened in place: every
// prefix, and each byte of the head, root and trailer (everywhere in small
// files) flipped one of three ways. The same values or the same failure,
// found when the values are used; never a crash (the sanitizer build sees
// reads out of bounds).
TEST(InPlace, DamageGivesTheErrorsOfAWholeRead) {
  TempFile f;
  for (const char *name : {"people", "archive", "bigendian", "nested", "recursive", "types", "memos"}) {
    std::string bytes = fixture(name);
    size_t n = bytes.size();
    for (size_t len = 0; len < n; len += n > 1000 ? 97 : 1) {
      std::string cut = bytes.substr(0, len);
      EXPECT_EQ(readInPlace(f, cut), readWhole(cut)) << name << " cut at " << len;
    }
    const int flips[] = {0x01, 0x80, 0xFF};
    for (size_t i = 0; i < n; ++i) {
      if (n > 1000 && i > 64 && i + 200 < n) continue;
      int x = flips[i % 3];
      std::string bad = bytes;
      bad[i] = char(bad[i] ^ x);
      EXPECT_EQ(readInPlace(f, bad), readWhole(bad)) << name << " byte " << i << " ^ " << x;
    }
  }
}

// v[good:I,bad:S], one row: good is 7, bad's item lacks its NUL.
std::string withBadString() {
  std::string body = std::string("\x07", 1) + "ab" + "\x02";
  std::string seq = varints({0, 1, 1, 8, 2, 9, 1, 11, 0});
  return craft(body + seq, "v[good:I,bad:S]", varints({int32_t(seq.size()), 12}));
}

// Opening reads the structure only: a damaged column fails when it is used,
// every time, while the others work; a commit keeps it as it was.
TEST(InPlace, DamageIsFoundWhereItIs) {
  TempFile f;
  std::string bytes = withBadString();
  EXPECT_FALSE(readWhole(bytes).ok);
  f.write(bytes);
  InPlace o = openIn(f.path());
  View &v = *o.s.view("v");
  EXPECT_EQ(v.getInt(0, 0), 7);
  for (int k = 0; k < 2; ++k) {
    try {
      v.getBytes(0, 1);
      ADD_FAILURE() << "a damaged value was read";
    } catch (const DataError &e) {
      EXPECT_NE(std::string(e.what()).find("bad lacks its NUL"), std::string::npos) << e.what();
    }
  }
  v.setInt(0, 0, 8);
  ASSERT_TRUE(commitFile(o.file.get(), &o.s).ok());
  InPlace again = openIn(f.path());
  EXPECT_EQ(again.s.view("v")->getInt(0, 0), 8);
  EXPECT_THROW(again.s.view("v")->getBytes(0, 1), DataError);
}

void cutFile(const std::string &path, off_t len) {
  int fd = ::open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, len), 0);
  ::close(fd);
}

// A file that someone else cuts short while it is open: values already read
// stay as they were, the others fail with an error, and a commit refuses
// to write into it.
TEST(InPlace, FileCutShortWhileOpen) {
  std::string bytes = fixture("memos");
  std::string whole = readWhole(bytes).content;
  // The last cut takes only the trailer, which was read at the open.
  for (off_t len : {off_t(0), off_t(8), off_t(bytes.size() / 4), off_t(bytes.size() * 3 / 4),
                    off_t(bytes.size() - 16)}) {
    TempFile f;
    f.write(bytes);
    InPlace o = openIn(f.path());
    View &v = o.s.root.subview(0, 1);  // many: 999 rows of B items
    ASSERT_GT(v.rows(), 1u);
    std::string first(v.getBytes(0, 0));
    cutFile(f.path(), len);
    EXPECT_EQ(v.getBytes(0, 0), first) << len;
    for (int k = 0; k < 2; ++k) {
      try {
        std::string content = dumpContent(o.s);
        EXPECT_EQ(len, off_t(bytes.size() - 16)) << "all values read from a file cut at " << len;
        EXPECT_EQ(content, whole);
      } catch (const DataError &e) {
        EXPECT_NE(std::string(e.what()).find("cut short"), std::string::npos) << e.what();
      }
    }
    try {
      v.setBytes(0, 0, "changed");  // takes every value of the column
    } catch (const DataError &) {
    }
    EXPECT_FALSE(commitFile(o.file.get(), &o.s).ok()) << len;
    EXPECT_EQ(f.read(), bytes.substr(0, size_t(len)));
  }
}

// 1000 rows and a one-row view: a commit writes the columns that changed
// and the sequences and root above them, nothing else; columns it wrote are
// read back from what it wrote.
TEST(InPlace, CommitWritesOnlyWhatChanged) {
  TempFile f;
  {
    Storage s;
    s.root.restructure(layout("big[name:S,size:I,blob:B],small[x:I]"));
    View &big = *s.view("big");
    big.insertRows(0, 1000);
    for (size_t r = 0; r < 1000; ++r) {
      big.setBytes(r, 0, "row" + std::to_string(r));
      big.setInt(r, 1, int64_t(r));
      big.setBytes(r, 2, std::string(300, char('a' + r % 26)));
    }
    s.view("small")->insertRows(0, 1);
    InPlace o = openIn(f.path());
    ASSERT_TRUE(commitFile(o.file.get(), &s).ok());
  }
  InPlace o = openIn(f.path());
  std::string before = dumpContent(o.s);
  size_t size = f.read().size();
  auto grown = [&]() {
    size_t now = f.read().size(), by = now - size;
    size = now;
    return by;
  };
  ASSERT_TRUE(commitFile(o.file.get(), &o.s).ok());
  EXPECT_EQ(grown(), 0u);
  o.s.view("small")->setInt(0, 0, 5);
  ASSERT_TRUE(commitFile(o.file.get(), &o.s).ok());
  EXPECT_LT(grown(), 200u);
  o.s.view("big")->setInt(10, 1, 77);
  ASSERT_TRUE(commitFile(o.file.get(), &o.s).ok());
  EXPECT_LT(grown(), 2000u + 200u);  // the 16-bit size column
  // A value set to what it was: the column is found unchanged.
  o.s.view("big")->setBytes(3, 0, "row3");
  ASSERT_TRUE(commitFile(o.file.get(), &o.s).ok());
  EXPECT_EQ(grown(), 0u);
  EXPECT_EQ(o.s.view("big")->getInt(10, 1), 77);
  InPlace again = openIn(f.path());
  EXPECT_EQ(dumpContent(again.s), dumpContent(o.s));
  EXPECT_NE(dumpContent(again.s), before);
}

// An archive written the builder's way, behind other bytes (a runtime),
// opened in place: its placed items are read where they are, and commits
// refer to them instead of writing them again, also once their column has
// changed and is written anew.
TEST(InPlace, PlacedItemsStayWhereTheyWerePlaced) {
  std::string rest;
  TempFile f;
  f.write("RUNTIME" + imageWithPlacedItems(&rest));
  InPlace o = openIn(f.path());
  Storage expect = sample();
  EXPECT_EQ(dumpContent(o.s), dumpContent(expect));
  View &files = o.s.view("dirs")->subview(0, 2);
  View &want = expect.view("dirs")->subview(0, 2);
  size_t size = f.read().size();
  auto grown = [&]() {
    size_t now = f.read().size(), by = now - size;
    size = now;
    return by;
  };
  // A name changes: the contents column is referred to as it is.
  files.setBytes(0, 0, "init.tcl");
  want.setBytes(0, 0, "init.tcl");
  ASSERT_TRUE(commitFile(o.file.get(), &o.s).ok());
  EXPECT_LT(grown(), 400u);
  // A file's contents change: the 20000 bytes of big.bin are found again.
  files.setBytes(0, 3, "puts changed");
  want.setBytes(0, 3, "puts changed");
  ASSERT_TRUE(commitFile(o.file.get(), &o.s).ok());
  EXPECT_LT(grown(), 1000u);
  EXPECT_EQ(dumpContent(o.s), dumpContent(expect));
  InPlace again = openIn(f.path());
  EXPECT_EQ(dumpContent(again.s), dumpContent(expect));
}

// Threads that use values of one storage for the first time at once all see
// the same values.
TEST(InPlace, FirstReadsFromSeveralThreadsAgree) {
  TempFile f;
  f.write(fixture("bigview"));
  for (int round = 0; round < 5; ++round) {
    InPlace o = openIn(f.path());
    std::vector<std::string> dumps(4);
    std::vector<std::thread> threads;
    for (auto &d : dumps) threads.emplace_back([&o, &d]() { d = dumpContent(o.s); });
    for (auto &t : threads) t.join();
    for (auto &d : dumps) EXPECT_EQ(d, readWhole(fixture("bigview")).content);
  }
}

// A datafile of nearly 2 GiB behind 4 GiB of other bytes (both holes in a
// sparse file): positions past what 32 bits hold are read and written
// right on every architecture.
TEST(InPlace, DatafileNear2GiBBehind4GiB) {
  TempFile f;
  const uint64_t start = (uint64_t(4) << 30) + 16;
  const uint32_t at = 0x7FFF0000;  // where the columns are
  std::string cols = std::string("\x07", 1) + std::string("x\0", 2) + "\x02";
  std::string seq = varints({0, 1, 1, int32_t(at), 2, int32_t(at + 1), 1, int32_t(at + 3), 0});
  std::string root;
  std::string structure = "v[good:I,name:S]";
  fmt::putVarint(&root, 0);
  fmt::putVarint(&root, int32_t(structure.size()));
  root += structure;
  fmt::putVarint(&root, 1);
  root += varints({int32_t(seq.size()), int32_t(at + cols.size())});
  uint32_t rootPos = uint32_t(at + cols.size() + seq.size());
  uint32_t skipPos = uint32_t(rootPos + root.size());
  uint8_t head[8], marks[16];
  fmt::putHeader(head, false, 0x1A, skipPos + 16);
  fmt::putMark(marks, 0x80, 0, skipPos);
  fmt::putMark(marks + 8, 0x80, uint32_t(root.size()), rootPos);
  std::string tail = cols + seq + root + std::string(reinterpret_cast<char *>(marks), 16);
  // 64-bit offsets whatever off_t is in this program.
  int fd = ::open64(f.path().c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite64(fd, head, 8, off64_t(start)), 8);
  ASSERT_EQ(::pwrite64(fd, tail.data(), tail.size(), off64_t(start + at)), ssize_t(tail.size()));
  ::close(fd);
  {
    InPlace o = openIn(f.path());
    ASSERT_TRUE(o.file->location().found);
    EXPECT_EQ(o.file->location().start, start);
    View &v = *o.s.view("v");
    EXPECT_EQ(v.getInt(0, 0), 7);
    EXPECT_EQ(v.getBytes(0, 1), "x");
    v.setBytes(0, 1, "yz");
    ASSERT_TRUE(commitFile(o.file.get(), &o.s).ok());
  }
  InPlace o = openIn(f.path());
  EXPECT_EQ(o.s.view("v")->getInt(0, 0), 7);
  EXPECT_EQ(o.s.view("v")->getBytes(0, 1), "yz");
  EXPECT_GT(o.file->location().end, start + at);
}

}  // namespace
}  // namespace mk
