#include "builder/pack.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include "builder/elf.h"
#include "builder/locate.h"
#include "integrity/checksum.h"

namespace builder {
namespace {

// Files are read, and stored bytes handed on, in pieces of this size.
constexpr size_t kPiece = 256 << 10;
// Bytes waiting to be written, per worker, beyond the file being written.
constexpr uint64_t kQueuedPerThread = 2 << 20;
// The first bytes of a larger file are compressed on their own first, fast:
// when they do not shrink, the file is stored as it is without deflating it.
constexpr size_t kProbe = 16 << 10;

// The zlib form of `content`.
std::string Compress(const std::string &content, int level, int strategy) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy);
  std::string out(deflateBound(&z, uLong(content.size())), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(content.data()));
  z.avail_in = uInt(content.size());
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The zlib form of a content as one deflate block of fixed Huffman codes,
// literals only. zlib itself falls back to stored blocks, which copy the
// bytes as they are, whenever those are shorter; this form never does.
class FixedHuffman {
 public:
  FixedHuffman() : adler_(adler32(0, nullptr, 0)) {
    out_.assign("\x78\x01", 2);
    Put(1, 1);  // final block (header bits are values, not codes: both are 1)
    Put(2, 2);  // type 01, fixed codes, written reversed by Put()
  }
  void Feed(const char *p, size_t n) {
    adler_ = adler32(adler_, reinterpret_cast<const Bytef *>(p), uInt(n));
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (c < 144) {
        Put(0x30 + c, 8);
      } else {
        Put(0x190 + (c - 144), 9);
      }
    }
  }
  void Finish() {
    Put(0, 7);  // end of block
    if (bits_ > 0) out_ += char(acc_ & 0xff);
    for (int s = 24; s >= 0; s -= 8) out_ += char((adler_ >> s) & 0xff);
  }
  // What was made so far, to hand on.
  std::string Take() {
    std::string t;
    t.swap(out_);
    return t;
  }
  size_t pending() const { return out_.size(); }

 private:
  void Put(uint32_t code, int len) {
    // Huffman codes go most significant bit first into the LSB-first stream.
    uint32_t r = 0;
    for (int i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
    acc_ |= r << bits_;
    bits_ += len;
    while (bits_ >= 8) {
      out_ += char(acc_ & 0xff);
      acc_ >>= 8;
      bits_ -= 8;
    }
  }
  std::string out_;
  uint32_t acc_ = 0;
  int bits_ = 0;
  uLong adler_;
};

// Whether `n` bytes at `p` shrink by 3% or more at zlib's fastest level.
bool Shrinks(const char *p, size_t n) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return true;
  std::string out(deflateBound(&z, uLong(n)), '\0');
  z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(p));
  z.avail_in = uInt(n);
  z.next_out = reinterpret_cast<Bytef *>(&out[0]);
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  bool shrinks = z.total_out * 100 < uLong(n) * 97;
  deflateEnd(&z);
  return shrinks;
}

// Whether the marker text occurs in a stream of pieces, across their joins.
class MarkerScan {
 public:
  bool Feed(const char *p, size_t n) {
    if (found_) return true;
    std::string_view piece(p, n);
    std::string join = carry_ + std::string(piece.substr(0, std::min(n, kTailMarker.size() - 1)));
    if (join.find(kTailMarker) != std::string::npos || piece.find(kTailMarker) != std::string_view::npos) {
      found_ = true;
    }
    carry_ = (carry_ + std::string(piece.substr(n > kTailMarker.size() ? n - kTailMarker.size() : 0)));
    if (carry_.size() > kTailMarker.size() - 1) carry_.erase(0, carry_.size() - (kTailMarker.size() - 1));
    return found_;
  }

 private:
  std::string carry_;
  bool found_ = false;
};

// The files being packed and the bytes they have ready, between the workers
// and the writer (the calling thread), which writes the files in order.
class Queue {
 public:
  struct Chunk {
    std::string data;
    bool restart = false;  // the file starts over: drop what it wrote
  };
  struct Done {
    uint64_t size = 0;
    std::string warning;
  };

  Queue(uint64_t budget) : budget_(budget) {}

  // From a worker: waits while the bytes waiting exceed the budget, unless
  // its file is the one being written. False when packing was abandoned.
  bool Push(size_t item, Chunk c) {
    std::unique_lock<std::mutex> lock(m_);
    workers_.wait(lock, [&] { return abandoned_ || item == current_ || waiting_ + c.data.size() <= budget_; });
    if (abandoned_) return false;
    waiting_ += c.data.size();
    slots_[item].chunks.push_back(std::move(c));
    writer_.notify_one();
    return true;
  }
  void Finish(size_t item, Done d) {
    std::lock_guard<std::mutex> lock(m_);
    Slot &s = slots_[item];
    s.done = true;
    s.result = std::move(d);
    writer_.notify_one();
  }
  void Abandon(const std::string &error) {
    std::lock_guard<std::mutex> lock(m_);
    if (!abandoned_) error_ = error;
    abandoned_ = true;
    workers_.notify_all();
    writer_.notify_all();
  }
  bool abandoned() {
    std::lock_guard<std::mutex> lock(m_);
    return abandoned_;
  }
  std::string error() {
    std::lock_guard<std::mutex> lock(m_);
    return error_;
  }

  // From the writer: the next chunk of `item` (true), or its end (false,
  // with *done set), or nothing yet after waiting a while (false, *done
  // unset). Abandoning also ends the wait.
  bool Next(size_t item, Chunk *c, bool *done, Done *result) {
    std::unique_lock<std::mutex> lock(m_);
    *done = false;
    if (current_ != item) {
      current_ = item;
      workers_.notify_all();  // its worker may go past the budget now
    }
    writer_.wait_for(lock, std::chrono::milliseconds(100), [&] {
      auto it = slots_.find(item);
      return abandoned_ || (it != slots_.end() && (!it->second.chunks.empty() || it->second.done));
    });
    auto it = slots_.find(item);
    if (abandoned_ || it == slots_.end()) return false;
    Slot &s = it->second;
    if (!s.chunks.empty()) {
      *c = std::move(s.chunks.front());
      s.chunks.erase(s.chunks.begin());
      waiting_ -= c->data.size();
      workers_.notify_all();
      return true;
    }
    if (s.done) {
      *done = true;
      *result = std::move(s.result);
      slots_.erase(it);
    }
    return false;
  }

 private:
  struct Slot {
    std::vector<Chunk> chunks;
    bool done = false;
    Done result;
  };
  std::mutex m_;
  std::condition_variable workers_, writer_;
  std::map<size_t, Slot> slots_;  // only the files in flight
  size_t current_ = 0;
  uint64_t waiting_ = 0;
  uint64_t budget_;
  bool abandoned_ = false;
  std::string error_;
};

// One worker's handling of one source.
class Packer {
 public:
  Packer(Queue *q, size_t item, const PackSource &src, const PackJob &job)
      : q_(q), item_(item), src_(src), job_(job) {}

  // False with *error when the file cannot be stored.
  bool Run(Queue::Done *done, std::string *error) {
    if (!src_.link.empty()) return true;
    if (src_.disk.empty()) {
      done->size = src_.data.size();
      return Emit(StoreContent(src_.data, src_.level, src_.mustCompress));
    }
    int fd = open(src_.disk.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(error, "cannot read " + src_.disk + ": " + strerror(errno));
    struct Closer {
      int fd;
      ~Closer() { close(fd); }
    } closer{fd};
    struct stat st;
    if (fstat(fd, &st) != 0) return Fail(error, "cannot read " + src_.disk + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode)) return Fail(error, "cannot store " + src_.disk + ": not a regular file");
    // Refused before anything is read: nothing larger fits an archive.
    if (uint64_t(st.st_size) > job_.maxContent) {
      return Fail(error, "cannot store " + src_.disk + ": its " + std::to_string(st.st_size) +
                             " bytes are more than the archive's limit of 2 GiB - 1 byte");
    }
    fd_ = fd;
    size_ = uint64_t(st.st_size);
    done->size = size_;
    if (size_ == 0) {
      std::string none;
      return ReadPiece(0, &none, error);  // stores nothing, but sees growth
    }
    // Plain storage first when asked for, deflate otherwise; each way may
    // find a reason to start over another way.
    Way way = src_.level == 0 ? kPlain : kDeflate;
    bool forced = src_.mustCompress;
    for (int attempt = 0;; ++attempt) {
      if (attempt > 0 && !q_->Push(item_, Queue::Chunk{std::string(), true})) return false;
      Way next;
      if (!Store(way, forced, &next, done, error)) return false;
      if (next == way) return true;
      if (next == kDeflate) forced = true;  // the content holds the marker text
      way = next;
    }
  }

 private:
  enum Way { kPlain, kDeflate, kFixed, kPlainUnchecked };

  bool Fail(std::string *error, const std::string &message) {
    *error = message;
    return false;
  }

  bool Emit(std::string data) {
    if (data.empty()) return true;
    return q_->Push(item_, Queue::Chunk{std::move(data), false});
  }

  // Reads piece `at` (kPiece bytes, or what is left) of the file.
  bool ReadPiece(uint64_t at, std::string *piece, std::string *error) {
    size_t want = size_t(std::min<uint64_t>(kPiece, size_ - at));
    piece->resize(want);
    size_t got = 0;
    while (got < want) {
      ssize_t n = pread(fd_, &(*piece)[got], want - got, off_t(at + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(error, "cannot read " + src_.disk + ": " + strerror(errno));
      if (n == 0) return Fail(error, "cannot store " + src_.disk + ": it shrank while it was being read");
      got += size_t(n);
    }
    if (at + want == size_) {
      char extra;
      ssize_t n;
      while ((n = pread(fd_, &extra, 1, off_t(size_))) < 0 && errno == EINTR) {
      }
      if (n > 0) return Fail(error, "cannot store " + src_.disk + ": it grew while it was being read");
    }
    return true;
  }

  // Stores the file one way. *next is `way` when done, or the way to try
  // instead.
  bool Store(Way way, bool forced, Way *next, Queue::Done *done, std::string *error) {
    *next = way;
    MarkerScan contentScan, storedScan;
    z_stream z{};
    FixedHuffman fixed;
    bool zOpen = false;
    struct End {
      z_stream *z;
      bool *open;
      ~End() {
        if (*open) deflateEnd(z);
      }
    } end{&z, &zOpen};
    if (way == kDeflate) {
      deflateInit2(&z, src_.level > 0 ? src_.level : 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY);
      zOpen = true;
    }
    std::string piece, buf;
    uint64_t stored = 0;
    for (uint64_t at = 0; at < size_;) {
      if (q_->abandoned()) return false;
      if (!ReadPiece(at, &piece, error)) return false;
      if (at == 0 && src_.checkElf) CheckElf(piece, done);
      bool last = at + piece.size() == size_;
      at += piece.size();
      switch (way) {
        case kPlain:
          if (contentScan.Feed(piece.data(), piece.size())) {
            *next = kDeflate;
            return true;
          }
          [[fallthrough]];
        case kPlainUnchecked:
          stored += piece.size();
          if (!Emit(std::move(piece))) return false;
          piece = std::string();
          break;
        case kFixed:
          fixed.Feed(piece.data(), piece.size());
          if (last) fixed.Finish();
          buf = fixed.Take();
          stored += buf.size();
          if (storedScan.Feed(buf.data(), buf.size())) {
            *next = kPlainUnchecked;  // practically unreachable; the end check reports it if it matters
            return true;
          }
          if (!Emit(std::move(buf))) return false;
          break;
        case kDeflate: {
          if (z.total_in == 0 && !forced && size_ > kProbe && !Shrinks(piece.data(), kProbe)) {
            *next = kPlain;
            return true;
          }
          contentScan.Feed(piece.data(), piece.size());
          buf.resize(kPiece);
          {
            int flush = last ? Z_FINISH : Z_NO_FLUSH;
            z.next_in = reinterpret_cast<Bytef *>(&piece[0]);
            z.avail_in = uInt(piece.size());
            int rc;
            do {
              z.next_out = reinterpret_cast<Bytef *>(&buf[0]);
              z.avail_out = uInt(buf.size());
              rc = deflate(&z, flush);
              size_t made = buf.size() - z.avail_out;
              stored += made;
              if (storedScan.Feed(buf.data(), made)) {
                *next = kFixed;
                return true;
              }
              // A copy of its own size: the budget counts what is queued.
              if (!Emit(std::string(buf.data(), made))) return false;
            } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
          }
          break;
        }
      }
    }
    if (way == kDeflate) {
      if (contentScan.Feed(nullptr, 0)) forced = true;
      // Stored compressed only when shorter, unless it must be; a length
      // equal to the content's would read as plain storage.
      if (!forced && stored >= size_) {
        *next = kPlain;
      } else if (stored == size_) {
        *next = kFixed;
      }
    } else if (way == kFixed && stored == size_) {
      *next = kPlainUnchecked;
    }
    return true;
  }

  void CheckElf(const std::string &head, Queue::Done *done) {
    ElfHeader h;
    if (job_.arch.empty() || !ParseElfHeader(head, &h) || ElfArch(h) == job_.arch) return;
    if (h.type != 2 /* ET_EXEC */ && h.type != 3 /* ET_DYN */) return;
    done->warning = src_.path + " is " + (h.type == 3 ? "a shared library or executable" : "an executable") +
                    " for " + ElfDescription(h) + ", but the installer is for " + job_.arch +
                    ": it cannot be loaded there";
  }

  Queue *q_;
  size_t item_;
  const PackSource &src_;
  const PackJob &job_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace

std::string StoreContent(const std::string &content, int level, bool mustCompress) {
  bool marked = content.find(kTailMarker) != std::string::npos;
  if (!marked && !mustCompress) {
    if (level == 0) return content;
    std::string z = Compress(content, level, Z_DEFAULT_STRATEGY);
    return z.size() < content.size() ? z : content;
  }
  // Stored compressed whatever the length. Content that holds the marker
  // text must not show it in the archive: deflate copies incompressible
  // data verbatim, so fixed Huffman codes, which never do, come next. A
  // length equal to the content's would read as plain storage.
  std::string z = Compress(content, level > 0 ? level : 9, Z_DEFAULT_STRATEGY);
  if (z.size() != content.size() && (!marked || z.find(kTailMarker) == std::string::npos)) return z;
  FixedHuffman f;
  f.Feed(content.data(), content.size());
  f.Finish();
  z = f.Take();
  if (z.size() != content.size() && (!marked || z.find(kTailMarker) == std::string::npos)) return z;
  // Practically unreachable; the check of the installer's end reports it
  // should it matter.
  return content;
}

bool PackAll(std::vector<PackSource> *sources, const PackJob &job, PackSink *sink, std::vector<KitFile> *out,
             uint64_t *end, std::vector<std::string> *warnings, std::string *error) {
  out->assign(sources->size(), KitFile());
  unsigned threads = std::max(1u, job.threads);
  if (threads > sources->size()) threads = unsigned(sources->size() ? sources->size() : 1);
  Queue queue(kQueuedPerThread * threads);
  std::atomic<size_t> next{0};
  auto work = [&]() {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= sources->size() || queue.abandoned()) break;
      const PackSource &src = (*sources)[i];
      Queue::Done done;
      std::string message;
      Packer p(&queue, i, src, job);
      if (!p.Run(&done, &message)) {
        if (!message.empty()) queue.Abandon(message);
        break;
      }
      if (job.progress) {
        job.progress->files += 1;
        job.progress->bytes += done.size;
      }
      queue.Finish(i, std::move(done));
    }
  };
  // Small stacks: the workers need little, and a process with a limit on
  // its address space (ulimit -v) can then still start them. Fewer start
  // when the system refuses more.
  std::vector<pthread_t> pool;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  int refused = 0;
  for (unsigned t = 0; t < threads; ++t) {
    pthread_t id;
    auto start = [](void *arg) -> void * {
      (*static_cast<decltype(work) *>(arg))();
      return nullptr;
    };
    if ((refused = pthread_create(&id, &attr, start, &work)) != 0) break;
    pool.push_back(id);
  }
  pthread_attr_destroy(&attr);
  if (pool.empty()) {
    *error = "cannot start a thread to compress with: " + std::string(strerror(refused));
    return false;
  }

  // The writer: each file's bytes in turn, where the previous one ended.
  uint64_t pos = job.start;
  std::string failure;
  // Each file's checksum is made of its stored bytes as they go out.
  integrity::Hasher sum;
  for (size_t i = 0; i < sources->size() && failure.empty(); ++i) {
    uint64_t first = pos;
    sum.Reset();
    for (;;) {
      Queue::Chunk c;
      Queue::Done done;
      bool finished;
      if (queue.Next(i, &c, &finished, &done)) {
        if (c.restart) {
          // The file is stored another way: its bytes start over.
          pos = first;
          sum.Reset();
          continue;
        }
        if (pos + c.data.size() > job.limit) {
          failure = job.limitMessage + " (at " + (*sources)[i].path + ")";
          break;
        }
        if (!sink->Write(pos, c.data.data(), c.data.size(), &failure)) break;
        sum.Update(c.data.data(), c.data.size());
        pos += c.data.size();
        continue;
      }
      if (job.tick) job.tick(job.tickArg);
      if (queue.abandoned()) {
        failure = queue.error();
        break;
      }
      if (finished) {
        const PackSource &src = (*sources)[i];
        KitFile &f = (*out)[i];
        f.path = src.path;
        f.size = done.size;
        f.date = src.date;
        f.mode = src.mode;
        f.link = src.link;
        f.storedAt = first;
        f.storedSize = pos - first;
        f.check = sum.Digest();
        f.hasCheck = true;
        if (!done.warning.empty()) warnings->push_back(done.warning);
        break;
      }
    }
  }
  if (!failure.empty()) queue.Abandon(failure);
  for (pthread_t t : pool) pthread_join(t, nullptr);
  if (job.tick) job.tick(job.tickArg);
  if (!failure.empty() || queue.abandoned()) {
    *error = failure.empty() ? queue.error() : failure;
    return false;
  }
  *end = pos;
  return true;
}

}  // namespace builder
