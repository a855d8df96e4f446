#include "builder/pack.h"

#include <zlib.h>

#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

#include "builder/fileio.h"
#include "builder/locate.h"
#include "integrity/checksum.h"

namespace builder {
namespace {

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

// The zlib form of `content` as one deflate block of fixed Huffman codes,
// literals only. zlib itself falls back to stored blocks, which copy the
// bytes as they are, whenever those are shorter; this form never does.
std::string FixedHuffman(const std::string &content) {
  std::string out("\x78\x01", 2);
  uint32_t acc = 0;
  int bits = 0;
  auto put = [&](uint32_t code, int len) {
    // Huffman codes go most significant bit first into the LSB-first stream.
    uint32_t r = 0;
    for (int i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
    acc |= r << bits;
    bits += len;
    while (bits >= 8) {
      out += char(acc & 0xff);
      acc >>= 8;
      bits -= 8;
    }
  };
  put(1, 1);  // final block (header bits are values, not codes: both are 1)
  put(2, 2);  // type 01, fixed codes, written reversed by put()
  for (unsigned char c : content) {
    if (c < 144) {
      put(0x30 + c, 8);
    } else {
      put(0x190 + (c - 144), 9);
    }
  }
  put(0, 7);  // end of block
  if (bits > 0) out += char(acc & 0xff);
  uLong a = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef *>(content.data()), uInt(content.size()));
  for (int s = 24; s >= 0; s -= 8) out += char((a >> s) & 0xff);
  return out;
}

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
  z = FixedHuffman(content);
  if (z.size() != content.size() && (!marked || z.find(kTailMarker) == std::string::npos)) return z;
  // Practically unreachable; the check of the installer's end reports it
  // should it matter.
  return content;
}

bool PackAll(std::vector<PackSource> *sources, std::vector<KitFile> *out, unsigned threads,
             PackProgress *progress, void (*tick)(void *), void *tickArg, std::string *error) {
  out->assign(sources->size(), KitFile());
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::atomic<bool> failed{false};
  std::mutex errorMutex;
  auto work = [&]() {
    std::string content, message;
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= sources->size() || failed.load()) break;
      PackSource &src = (*sources)[i];
      bool ok = true;
      if (!src.disk.empty()) {
        ok = ReadWholeFile(src.disk, &content, &message);
      } else {
        content.swap(src.data);
      }
      if (ok && content.size() > size_t(std::numeric_limits<int32_t>::max())) {
        ok = false;
        message = "cannot store " + (src.disk.empty() ? src.path : src.disk) +
                  ": larger than the archive's limit of 2 GiB - 1 byte";
      }
      if (!ok) {
        std::lock_guard<std::mutex> lock(errorMutex);
        if (!failed.exchange(true)) *error = message;
        break;
      }
      KitFile &f = (*out)[i];
      f.path = src.path;
      f.size = uint32_t(content.size());
      f.date = src.date;
      f.stored = StoreContent(content, src.level, src.mustCompress);
      f.check = integrity::Checksum(f.stored);
      f.hasCheck = true;
      progress->files += 1;
      progress->bytes += content.size();
      std::string().swap(content);
    }
    finished += 1;
  };
  if (threads == 0) threads = 1;
  if (threads > sources->size()) threads = unsigned(sources->size() ? sources->size() : 1);
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  while (tick != nullptr && finished.load() < threads) {
    tick(tickArg);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (std::thread &t : pool) t.join();
  if (tick != nullptr) tick(tickArg);
  return !failed.load();
}

}  // namespace builder
