// Reading and compressing the kit's files, in parallel.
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
  int level = 6;          // 0: stored as it is
  bool mustCompress = false;  // stored compressed even when not shorter
};

// Shared counters that a progress display can read while packing runs.
struct PackProgress {
  std::atomic<size_t> files{0};
  std::atomic<uint64_t> bytes{0};
};

// The stored form of one content: zlib at `level` when that is shorter (or
// when mustCompress, or when the content holds the tail marker text, which
// must not appear in a plain file), the content itself otherwise.
std::string StoreContent(const std::string &content, int level, bool mustCompress);

// Reads and stores every source with `threads` workers; `out` gets one
// KitFile per source in the same order. Calls `tick` on the calling thread
// about ten times a second while the workers run. Fails with the first
// error that a worker met (an unreadable or too large file).
bool PackAll(std::vector<PackSource> *sources, std::vector<KitFile> *out, unsigned threads,
             PackProgress *progress, void (*tick)(void *), void *tickArg, std::string *error);

}  // namespace builder
