// Reading and compressing the kit's files, in parallel, into the archive.
//
// Files are read in pieces and their stored bytes are written in pieces, in
// archive order, while later files are being compressed: memory stays
// bounded by the pieces in flight, whatever the files' sizes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "builder/kit.h"

namespace builder {

struct PackSource {
  std::string path;  // path in the kit
  std::string disk;  // file to read, or empty when `data` holds the content
  std::string data;
  int32_t date = 0;
  uint32_t mode = 0;          // permission bits; 0: not recorded
  std::string link;           // a symbolic link's target (it has no content)
  int level = 6;              // 0: stored as it is
  bool mustCompress = false;  // stored compressed even when not shorter
  bool checkElf = false;      // warn when it is an ELF file of another architecture
};

// Shared counters that a progress display can read while packing runs.
struct PackProgress {
  std::atomic<size_t> files{0};
  std::atomic<uint64_t> bytes{0};
};

// Where the stored bytes go.
class PackSink {
 public:
  virtual ~PackSink() = default;
  // Writes `len` bytes at offset `pos` of the archive.
  virtual bool Write(uint64_t pos, const char *data, size_t len, std::string *error) = 0;
};

struct PackJob {
  unsigned threads = 1;
  std::string arch;             // for the ELF check
  uint64_t start = 0;           // archive offset of the first file's bytes
  uint64_t limit = 0;           // offset that the bytes may not pass
  std::string limitMessage = "the archive would be larger than its limit of 2 GiB";
  uint64_t maxContent = 0x7fffffff;  // the largest file it takes
  PackProgress *progress = nullptr;
  void (*tick)(void *) = nullptr;  // called about ten times a second
  void *tickArg = nullptr;
};

// The stored form of one content: zlib at `level` when that is shorter (or
// when mustCompress, or when the content holds the tail marker text, which
// must not appear in a plain file), the content itself otherwise.
std::string StoreContent(const std::string &content, int level, bool mustCompress);

// Reads and stores every source in order with job.threads workers. `out`
// gets one KitFile per source, whose storedAt and storedSize say where its
// bytes went; *end is the offset after the last. Warnings (such as an ELF
// file of another architecture) are added to *warnings in source order.
// Fails with the first error met: an unreadable file, one too large for the
// archive or changed while it was read, an archive beyond the limit, or a
// failed write.
bool PackAll(std::vector<PackSource> *sources, const PackJob &job, PackSink *sink, std::vector<KitFile> *out,
             uint64_t *end, std::vector<std::string> *warnings, std::string *error);

}  // namespace builder
