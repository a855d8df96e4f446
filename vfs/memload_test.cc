#include "memload.h"

#include <dirent.h>
#include <tcl.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "elfmap.h"
#include "gtest/gtest.h"

extern const unsigned char vfsLibraryImage[];
extern const size_t vfsLibraryImageSize;

namespace {

// A private temporary folder set as TMPDIR for one test.
class TempDirEnv {
 public:
  TempDirEnv() {
    char tmpl[] = "/tmp/memloadtestXXXXXX";
    path_ = mkdtemp(tmpl);
    setenv("TMPDIR", path_.c_str(), 1);
  }
  ~TempDirEnv() {
    unsetenv("TMPDIR");
    chmod(path_.c_str(), 0700);
    rmdir(path_.c_str());
  }
  const std::string &path() const { return path_; }
  int entries() const {
    int n = 0;
    DIR *d = opendir(path_.c_str());
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
  }

 private:
  std::string path_;
};

TEST(MemLoad, ImageIsAnElfLibrary) {
  ASSERT_GT(vfsLibraryImageSize, 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(vfsLibraryImage), 4), "\x7f" "ELF");
}

// Runs before any good image is loaded: the loader knows objects by path,
// and a later memory file may reuse an earlier one's descriptor number.
TEST(MemLoad, BadImageFailsWithMessageAndLeavesNothing) {
  TempDirEnv tmp;
  const unsigned char junk[] = "this is not a shared library";
  std::string error;
  EXPECT_EQ(vfsembed::LoadLibraryImage(junk, sizeof junk, &error), nullptr);
  EXPECT_NE(error.find("from memory:"), std::string::npos) << error;
  EXPECT_NE(error.find("from a temporary file:"), std::string::npos) << error;
  EXPECT_EQ(tmp.entries(), 0);
}

TEST(MemLoad, EachWayFindsVfsInit) {
  TempDirEnv tmp;
  using Loader = void *(*)(const unsigned char *, size_t, std::string *);
  for (Loader load : {vfsembed::LoadViaMemfd, vfsembed::LoadViaTempFile, vfsembed::LoadLibraryImage}) {
    std::string error;
    void *h = load(vfsLibraryImage, vfsLibraryImageSize, &error);
    ASSERT_NE(h, nullptr) << error;
    EXPECT_NE(dlsym(h, "Vfs_Init"), nullptr);
  }
  EXPECT_EQ(tmp.entries(), 0) << "the temporary copy must be removed";
}

TEST(MemLoad, UnwritableTempDirIsReported) {
  if (geteuid() == 0) GTEST_SKIP() << "root can write anywhere";
  TempDirEnv tmp;
  chmod(tmp.path().c_str(), 0500);
  std::string error;
  EXPECT_EQ(vfsembed::LoadViaTempFile(vfsLibraryImage, vfsLibraryImageSize, &error), nullptr);
  EXPECT_NE(error.find("cannot create a temporary file in " + tmp.path()), std::string::npos) << error;
}

TEST(MemLoad, MissingTempDirIsReported) {
  setenv("TMPDIR", "/nonexistent/velmox", 1);
  std::string error;
  EXPECT_EQ(vfsembed::LoadViaTempFile(vfsLibraryImage, vfsLibraryImageSize, &error), nullptr);
  unsetenv("TMPDIR");
  EXPECT_NE(error.find("cannot create a temporary file in /nonexistent/velmox"), std::string::npos) << error;
}

// Mapped straight from memory, the library's own initialisation works in
// an interpreter: it creates tclvfs's command and provides the package.
TEST(MemLoad, MappedFromMemoryInitialisesAnInterpreter) {
  std::string error;
  void *init = vfsembed::MapLibraryImage(vfsLibraryImage, vfsLibraryImageSize, "Vfs_Init", &error);
  ASSERT_NE(init, nullptr) << error;
  Tcl_FindExecutable(nullptr);
  Tcl_Interp *interp = Tcl_CreateInterp();
  ASSERT_EQ(reinterpret_cast<int (*)(Tcl_Interp *)>(init)(interp), TCL_OK) << Tcl_GetStringResult(interp);
  ASSERT_EQ(Tcl_Eval(interp, "list [package present vfs] [vfs::filesystem info]"), TCL_OK)
      << Tcl_GetStringResult(interp);
  EXPECT_STREQ(Tcl_GetStringResult(interp), "1.4.2 {}");
  Tcl_DeleteInterp(interp);
}

// Damaged or foreign images are refused with a message, never run: cut
// short, another kind of file, a symbol the library lacks, a bit flipped in
// a header field that places its segments.
TEST(MemLoad, MappingRefusesBadImages) {
  std::string image(reinterpret_cast<const char *>(vfsLibraryImage), vfsLibraryImageSize);
  auto bytes = [](const std::string &s) { return reinterpret_cast<const unsigned char *>(s.data()); };
  std::string wrongClass = image;
  wrongClass[4] ^= 3;  // EI_CLASS
  std::string hugeSegments = image;
  hugeSegments[sizeof(void *) == 8 ? 0x20 : 0x1c] ^= 0x40;  // e_phoff
  struct Case {
    const char *name;
    std::string data;
    const char *symbol;
  } cases[] = {
      {"truncated", image.substr(0, 40), "Vfs_Init"},
      {"text", std::string(200, 'x'), "Vfs_Init"},
      {"wrong class", wrongClass, "Vfs_Init"},
      {"program headers elsewhere", hugeSegments, "Vfs_Init"},
      {"no such symbol", image, "No_Such_Init"},
  };
  for (const Case &c : cases) {
    std::string error;
    EXPECT_EQ(vfsembed::MapLibraryImage(bytes(c.data), c.data.size(), c.symbol, &error), nullptr) << c.name;
    EXPECT_NE(error.find("cannot map the library from memory: "), std::string::npos) << c.name << ": " << error;
  }
}

}  // namespace
