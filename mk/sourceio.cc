#include "mk/sourceio.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sysio/sysio.h"

namespace mk {

namespace {

// Loads read in steps of this size; each step's memory is made ready at
// once before the read fills it.
constexpr size_t kStep = 1 << 20;

// Asks the system for the pages of [p, p + len) in one call, which costs a
// fraction of taking them one page fault at a time. Only whole pages inside
// the range are touched; where the call is unknown (before Linux 5.14)
// nothing happens and the read faults the pages in as usual.
void prefault(char *p, size_t len) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = 4096;
  uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  uintptr_t to = (reinterpret_cast<uintptr_t>(p) + len) & ~(page - 1);
  if (to > from) madvise(reinterpret_cast<void *>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)len;
#endif
}

}  // namespace

Status readFully(Source *src, char *buf, size_t len, size_t *got) {
  *got = 0;
  while (*got < len) {
    long n = src->read(buf + *got, len - *got);
    if (n < 0) return Status::IoError("read error");
    if (n == 0) break;
    if (size_t(n) > len - *got) return Status::IoError("source returned more than asked");
    *got += size_t(n);
  }
  return Status::Ok();
}

Status readAnnounced(Source *src, const uint8_t *header, uint32_t length, std::string_view *bytes,
                     std::shared_ptr<const void> *keep) {
  // The buffer is reserved for what the header announces, but at most
  // 16 MiB at first: memory that is reserved and never written costs no
  // more than its address, so a header that lies costs little, while a
  // real datafile lands in its final place in one go. Beyond that the
  // buffer grows with the data that actually arrives; realloc moves large
  // blocks by remapping pages, so the doubling copies nothing.
  struct Free {
    void operator()(char *p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> buf;
  size_t have = 0, cap = 0;
  while (have < length) {
    if (have == cap) {
      size_t next = std::min<size_t>(length, std::max<size_t>(cap * 2, 16 << 20));
      char *grown = static_cast<char *>(std::realloc(buf.get(), next));
      if (!grown) return Status::NoMemory("reading " + std::to_string(length) + " bytes");
      buf.release();
      buf.reset(grown);
      cap = next;
      if (have == 0) {
        std::memcpy(grown, header, fmt::kHeaderSize);
        have = fmt::kHeaderSize;
      }
    }
    size_t want = std::min<size_t>(cap - have, kStep);
    prefault(buf.get() + have, want);
    size_t got;
    Status st = readFully(src, buf.get() + have, want, &got);
    if (!st.ok()) return st;
    have += got;
    if (got < want)
      return Status::Corrupt("data ends after " + std::to_string(have) + " of the " +
                             std::to_string(length) + " bytes its header announces");
  }
  // The storage's items refer to the buffer, which lives as long as they do.
  std::string_view view(buf.get(), have);
  try {
    // Should this throw, the deleter has already freed the buffer.
    *keep = std::shared_ptr<const void>(buf.release(), Free());
  } catch (const std::bad_alloc &) {
    return Status::NoMemory();
  }
  *bytes = view;
  return Status::Ok();
}

bool FileSource::get(uint64_t pos, size_t n, uint8_t *out) {
  if (pos < blockStart_ || pos + n > blockStart_ + block_.size()) {
    // The block ends with the wanted bytes: marks are followed backwards.
    uint64_t end = std::min<uint64_t>(size_, std::max<uint64_t>(pos + n, kBlock));
    blockStart_ = end - std::min<uint64_t>(end, kBlock);
    block_.resize(size_t(end - blockStart_));
    if (sysio::preadFull(fd_, &block_[0], block_.size(), blockStart_) != ssize_t(block_.size())) {
      block_.clear();
      return false;
    }
  }
  std::memcpy(out, &block_[size_t(pos - blockStart_)], n);
  return true;
}

}  // namespace mk
