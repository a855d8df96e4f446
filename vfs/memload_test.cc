#include "memload.h"

#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

}  // namespace
