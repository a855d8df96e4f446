// Loading an installer-shaped datafile from memory, beside a plain memcpy of
// the same bytes; also the time to save it and the peak memory a load takes.
//
//   mk_load [MIB]   (default 64)
//
// Targets: load <= 4x memcpy; peak extra memory <= 1.25x the datafile.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "mk/datafile.h"

// Heap accounting through operator new: every byte the engine allocates goes
// through it (strings and vectors).
static std::atomic<size_t> gLive{0}, gPeak{0};

// Charges the allocator's usable size rather than n, so the count includes malloc's rounding; a
// zero-byte request becomes one byte so that a real pointer comes back.
static void *counted(size_t n) {
  void *p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  size_t live = gLive += malloc_usable_size(p);
  size_t peak = gPeak.load();
  // Raises gPeak to live only when live is larger; a failed compare_exchange_weak reloads peak, so
  // the loop stops once another thread has stored a value at least as large.
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
static void uncounted(void *p) {
  if (!p) return;
  // Subtracts the same usable size that counted added, so a new and its matching delete leave
  // gLive where it was.
  gLive -= malloc_usable_size(p);
  std::free(p);
}
// Replacing the global operators sends every new and delete in the program through the counters;
// the sized deletes ignore their size and go by the usable size.
void *operator new(size_t n) { return counted(n); }
void *operator new[](size_t n) { return counted(n); }
void operator delete(void *p) noexcept { uncounted(p); }
void operator delete[](void *p) noexcept { uncounted(p); }
void operator delete(void *p, size_t) noexcept { uncounted(p); }
void operator delete[](void *p, size_t) noexcept { uncounted(p); }

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// dirs {name:S parent:I {files {name:S size:I date:I contents:M}}}: 100
// directories of 20 files whose contents add up to about `total` bytes.
mk::Storage installer(size_t total) {
  mk::LayoutPtr layout;
  mk::Status st =
      mk::parseStructure("dirs[name:S,parent:I,files[name:S,size:I,date:I,contents:M]]", &layout);
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    std::exit(1);
  }
  mk::Storage s;
  s.root.restructure(layout);
  mk::View &dirs = *s.view("dirs");
  const size_t kDirs = 100, kFiles = 20;
  std::mt19937 rng(42);
  // Each of the 2000 files averages total/2000 bytes: with the default 64 MiB that is 33554, so
  // len lies between 16777 and 50330.
  size_t mean = total / (kDirs * kFiles);
  dirs.insertRows(0, kDirs);
  for (size_t d = 0; d < kDirs; ++d) {
    // Row 0 is the root with parent -1; every other directory d has parent d/10, so dir 15 hangs
    // under dir 1 and dirs 1 to 9 under the root.
    dirs.setBytes(d, 0, d ? "dir" + std::to_string(d) : "<root>");
    dirs.setInt(d, 1, d ? int64_t(d / 10) : -1);
    mk::View &files = dirs.subview(d, 2);
    files.insertRows(0, kFiles);
    for (size_t f = 0; f < kFiles; ++f) {
      size_t len = mean / 2 + rng() % mean;  // mean/2 .. 3*mean/2
      std::string data(len, '\0');
      // One random 32-bit word per 4 bytes; the last piece is clipped, so len 10 copies 4, 4, then
      // 2 bytes.
      for (size_t i = 0; i < len; i += 4) {
        uint32_t r = rng();
        std::memcpy(&data[i], &r, std::min<size_t>(4, len - i));
      }
      files.setBytes(f, 0, "file" + std::to_string(f) + ".tcl");
      files.setInt(f, 1, int64_t(len));
      files.setInt(f, 2, 1700000000 + int64_t(f));
      files.setBytes(f, 3, std::move(data));
    }
  }
  return s;
}

class Pieces : public mk::Source {
 public:
  explicit Pieces(const std::string &data) : data_(data) {}
  // Hands out at most 64 KiB per call and returns 0 once pos_ reaches the end; data_ is a
  // reference, so the string must outlive the object, as image does in main.
  long read(char *buf, size_t len) override {
    size_t n = std::min({len, size_t(65536), data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return long(n);
  }

 private:
  const std::string &data_;
  size_t pos_ = 0;
};

long maxRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  // ru_maxrss is a high-water mark in KiB, so it never falls between two calls.
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char **argv) {
  size_t mib = argc > 1 ? size_t(std::atol(argv[1])) : 64;
  const int kRuns = 5;

  std::string image;
  double save = 1e9;
  {
    // The built Storage lives only in this block, so its memory is released before any load is
    // measured.
    mk::Storage s = installer(mib << 20);
    for (int i = 0; i < kRuns; ++i) {
      auto t0 = Clock::now();
      mk::Status st = mk::writeStream(s, &image);
      auto t1 = Clock::now();
      if (!st.ok()) {
        std::fprintf(stderr, "save failed: %s\n", st.message().c_str());
        return 1;
      }
      save = std::min(save, seconds(t0, t1));
    }
  }
  std::printf("datafile: %zu bytes (%.1f MiB), 2000 files\n", image.size(), image.size() / 1048576.0);

  // Best of several runs each; both start from freshly allocated memory.
  // memcpy into a buffer whose pages are already mapped (pure copy), and into
  // a fresh allocation (copy plus the cost of mapping new pages).
  double copy = 1e9, fresh = 1e9, load = 1e9, firstLoad = 0;
  size_t peakExtra = 0;
  long rssBefore = maxRssKiB();
  // Filled with 1 so its pages are mapped before timing, leaving the first memcpy a pure copy.
  std::vector<char> warm(image.size(), 1);
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    std::memcpy(warm.data(), image.data(), image.size());
    auto t1 = Clock::now();
    copy = std::min(copy, seconds(t0, t1));
    t0 = Clock::now();
    char *dst = static_cast<char *>(std::malloc(image.size()));
    std::memcpy(dst, image.data(), image.size());
    t1 = Clock::now();
    // Reading both buffers through a volatile keeps the compiler from dropping the timed copies.
    volatile char sink = dst[image.size() / 2] + warm[i];
    (void)sink;
    std::free(dst);
    fresh = std::min(fresh, seconds(t0, t1));

    mk::Storage loaded;
    // gLive is read after loaded is constructed, and the previous run's Storage has been destroyed
    // at the end of the loop body, so gPeak minus base counts only what this load allocates.
    size_t base = gLive.load();
    gPeak.store(base);
    auto t2 = Clock::now();
    mk::Status st = mk::readStream(std::string_view(image), &loaded);
    auto t3 = Clock::now();
    if (!st.ok()) {
      std::fprintf(stderr, "load failed: %s\n", st.message().c_str());
      return 1;
    }
    // The first run alone includes cold caches and first-touch page faults; the reported load is
    // the best of five.
    if (i == 0) firstLoad = seconds(t2, t3);
    load = std::min(load, seconds(t2, t3));
    peakExtra = std::max(peakExtra, gPeak.load() - base);
  }
  long rssAfter = maxRssKiB();

  double sourceLoad = 1e9;
  size_t sourcePeak = 0;
  for (int i = 0; i < kRuns; ++i) {
    // A new Pieces each run, so every load reads from offset 0.
    Pieces src(image);
    mk::Storage loaded;
    size_t base = gLive.load();
    gPeak.store(base);
    auto t0 = Clock::now();
    mk::Status st = mk::readStream(&src, &loaded);
    auto t1 = Clock::now();
    if (!st.ok()) return 1;
    sourceLoad = std::min(sourceLoad, seconds(t0, t1));
    sourcePeak = std::max(sourcePeak, gPeak.load() - base);
  }

  double size = double(image.size());
  std::printf("memcpy   %8.2f ms  %7.0f MiB/s  (into mapped memory)\n", copy * 1e3, size / copy / 1048576);
  std::printf("memcpy   %8.2f ms  %7.0f MiB/s  (into a fresh allocation)\n", fresh * 1e3,
              size / fresh / 1048576);
  // The ratio is against the mapped-memory copy: 10 ms copy and 30 ms load print 3.00x, inside the
  // 4x target.
  std::printf("load     %8.2f ms  %7.0f MiB/s  ratio %.2fx memcpy (target <= 4x)\n", load * 1e3,
              size / load / 1048576, load / copy);
  std::printf("load     %8.2f ms  first run\n", firstLoad * 1e3);
  std::printf("load     %8.2f ms  from a source in 64 KiB pieces (as from a channel): %.2fx fresh memcpy\n"
              "                     (it gathers the bytes into new memory first)\n",
              sourceLoad * 1e3, sourceLoad / fresh);
  std::printf("save     %8.2f ms  %7.0f MiB/s  ratio %.2fx fresh memcpy (the image is new memory)\n",
              save * 1e3, size / save / 1048576, save / fresh);
  // For example, 80 MiB of extra heap on a 64 MiB datafile prints 1.25x, exactly the target.
  std::printf("peak extra heap during load: %.1f MiB = %.2fx the datafile (target <= 1.25x)\n",
              peakExtra / 1048576.0, peakExtra / size);
  std::printf("peak extra heap during load from a source: %.2fx the datafile in objects, plus\n"
              "  1.00x for the gathered bytes (malloc'd, not counted above)\n",
              sourcePeak / size);
  // Both readings are KiB, so dividing by 1024 gives MiB.
  std::printf("max RSS growth over the load runs: %.1f MiB\n", (rssAfter - rssBefore) / 1024.0);
  return 0;
}
