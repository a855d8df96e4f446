/*
 * Produces the text dump of a Metakit datafile. dumpFile finds the datafile in the file's bytes,
 * either the one that ends the file or the one at a given offset, and reads it into a Storage. It
 * then writes the header marks, the skip and root positions, the stored structure string, a reload
 * check and the content. dumpContent and dumpView walk the views depth first, and loadResult
 * reloads the bytes as a channel would and compares the two dumps. quoted and hexBits do the
 * escaping and the fixed-width hex for both paths.
 */
#include "tools/mkdump/dump.h"

#include <cstring>

#include "mk/format.h"
#include "mk/locate.h"
#include "mk/parse.h"

namespace mkdump {

using namespace mk;

namespace {

const char kHex[] = "0123456789abcdef";

// Any byte outside 0x21..0x7E, and any quote or backslash, becomes \xHH, so the result never holds
// a space. For example, a"b gives "a\x22b".
void quoted(std::string *out, std::string_view s) {
  out->push_back('"');
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7E || c == '"' || c == '\\') {
      out->append("\\x");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      out->push_back(char(c));
    }
  }
  out->push_back('"');
}

// Prints the low `bytes` bytes of v as 2*bytes hex digits, most significant first, keeping leading
// zeros: (0x3f800000, 4) gives 3f800000, and (5, 1) gives 05.
void hexBits(std::string *out, uint64_t v, int bytes) {
  for (int i = 2 * bytes - 1; i >= 0; --i) out->push_back(kHex[(v >> (4 * i)) & 15]);
}


// The enumerator's own value serves as the structure letter.
char typeLetter(Type t) { return char(t); }

void dumpView(std::string *out, const View &v, const std::string &path) {
  const Layout &layout = *v.layout();
  *out += "view " + path + " " + std::to_string(v.rows());
  for (const Property &p : layout.props) {
    // Transient properties are left out of the view line, the row values and the recursion alike.
    if (p.transient) continue;
    *out += " " + p.name + ":" + typeLetter(p.type);
  }
  out->push_back('\n');
  for (size_t r = 0; r < v.rows(); ++r) {
    // Row paths read like dirs!0, and a subview of that row becomes dirs!0.files.
    std::string rowPath = path + "!" + std::to_string(r);
    *out += "row " + rowPath;
    for (size_t i = 0; i < layout.props.size(); ++i) {
      const Property &p = layout.props[i];
      if (p.transient) continue;
      out->push_back(' ');
      switch (p.type) {
        case Type::kString: quoted(out, v.getBytes(r, i)); break;
        case Type::kInt:
        case Type::kLong: *out += std::to_string(v.getInt(r, i)); break;
        case Type::kFloat: {
          // The value is narrowed to float, so both the decimal form and the bits describe the
          // stored 4-byte value; 1.0 shows the bits 3f800000.
          float f = float(v.getReal(r, i));
          uint32_t bits;
          std::memcpy(&bits, &f, sizeof bits);
          *out += tclDouble(double(f)) + "/";
          hexBits(out, bits, 4);
          break;
        }
        case Type::kDouble: {
          double d = v.getReal(r, i);
          uint64_t bits;
          std::memcpy(&bits, &d, sizeof bits);
          *out += tclDouble(d) + "/";
          hexBits(out, bits, 8);
          break;
        }
        case Type::kBytes:
          // Bytes are printed as x followed by two digits per byte, so an empty value is a bare x.
          out->push_back('x');
          for (unsigned char b : v.getBytes(r, i)) hexBits(out, b, 1);
          break;
        // Only the row count goes on this line; the subview's own lines follow the row line.
        case Type::kView: *out += "#" + std::to_string(v.subview(r, i).rows()); break;
      }
    }
    out->push_back('\n');
    // This second pass comes after the row's newline, so each row's child views are printed
    // directly beneath it.
    for (size_t i = 0; i < layout.props.size(); ++i) {
      const Property &p = layout.props[i];
      if (p.type == Type::kView && !p.transient)
        dumpView(out, v.subview(r, i), rowPath + "." + p.name);
    }
  }
}

// What loading the bytes from `start` to the end of the file through a
// channel does: 8 header bytes, then blocks of 4096 until the length the
// header gives is reached; more bytes than that (or fewer) is a failure.
std::string loadResult(std::string_view file, uint64_t start, const std::string &content) {
  std::string_view rest = file.substr(size_t(start));
  if (rest.size() < fmt::kHeaderSize) return "error load error";
  // Header bytes 4..7 hold the big-endian length. With length 10000, blocks is 3, so up to 12296
  // bytes are read. If 12500 bytes follow start, read is 12296, which is not 10000, so the load
  // fails; exactly 10000 bytes pass.
  uint64_t length = fmt::getBE32(reinterpret_cast<const uint8_t *>(rest.data()) + 4);
  uint64_t blocks = length > 8 ? (length - 8 + 4095) / 4096 : 0;
  uint64_t read = std::min<uint64_t>(rest.size(), 8 + 4096 * blocks);
  if (read != length) return "error load error";
  Storage loaded;
  // Only the first `length` bytes are parsed again, and the result is compared with the dump of
  // the first read.
  if (!readStream(rest.substr(0, size_t(length)), &loaded).ok()) return "error load error";
  return dumpContent(loaded) == content ? "ok" : "different";
}

}  // namespace

std::string dumpContent(const Storage &s) {
  std::string out;
  const Layout &layout = *s.root.layout();
  for (size_t i = 0; i < layout.props.size(); ++i) {
    const Property &p = layout.props[i];
    // Row 0 of the root view holds the top-level views, in layout order.
    if (p.type == Type::kView && !p.transient) dumpView(&out, s.root.subview(0, i), p.name);
  }
  return out;
}

Status dumpFile(std::string_view file, const std::string &name, const uint64_t *offset,
                std::string *out) {
  Anatomy a;
  Status st = locate(file, &a);
  if (!st.ok()) return st;
  // The given offset is not where locate found the datafile that ends the file, so the search is
  // redone on the file cut short to end where the header at the offset says its datafile ends.
  if (offset && (!a.loc.found || a.loc.start != *offset)) {
    // A datafile with other bytes after it: its header gives its length.
    if (*offset > file.size() || file.size() - *offset < fmt::kHeaderSize ||
        !isHeader(reinterpret_cast<const uint8_t *>(file.data()) + *offset))
      return Status::InvalidArgument("no datafile header at offset " + std::to_string(*offset));
    uint64_t len = fmt::getBE32(reinterpret_cast<const uint8_t *>(file.data()) + *offset + 4);
    if (len > file.size() - *offset) return Status::Corrupt("runs past the end of the file");
    // With a 5000-byte file, offset 1000 and header length 2000, locate searches only the first
    // 3000 bytes.
    st = locate(file.substr(0, size_t(*offset + len)), &a);
    if (!st.ok()) return st;
    if (!a.loc.found || a.loc.start != *offset)
      return Status::InvalidArgument("no datafile at offset " + std::to_string(*offset));
  }
  // Without an offset, a file that holds no datafile stops here.
  if (!a.loc.found) return Status::InvalidArgument("no Metakit datafile found");
  Storage s;
  st = readLocated(file, a, true, &s);
  if (!st.ok()) return st;

  // The structure string as stored (parsing it succeeded, so it is there).
  const uint8_t *root = reinterpret_cast<const uint8_t *>(file.data()) + a.loc.start + a.rootPos;
  // The stored root begins with two varints, a reserved one and then the structure's length,
  // followed by that many structure bytes.
  const uint8_t *p = root, *end = root + a.rootLen;
  int32_t reserved = 0, len = 0;
  fmt::getVarint(&p, end, &reserved);
  fmt::getVarint(&p, end, &len);
  std::string_view structure(reinterpret_cast<const char *>(p), size_t(len));

  std::string content = dumpContent(s);
  std::string o = "mkdump 1\n";
  o += "file " + name + "\n";
  o += "bytes " + std::to_string(file.size()) + "\n";
  o += "start " + std::to_string(a.loc.start) + "\n";
  o += "header ";
  // The first two header bytes are printed as characters, the next two as hex, then the header
  // length.
  o.push_back(char(a.header[0]));
  o.push_back(char(a.header[1]));
  o += " ";
  hexBits(&o, a.header[2], 1);
  o += " ";
  hexBits(&o, a.header[3], 1);
  o += " " + std::to_string(a.headerLength) + "\n";
  o += "skip " + std::to_string(a.skipOffset) + "\n";
  o += "root " + std::to_string(a.rootPos) + " " + std::to_string(a.rootLen) + "\n";
  o += "structure ";
  quoted(&o, structure);
  // The reload is compared against this same content string.
  o += "\nload " + loadResult(file, a.loc.start, content) + "\n";
  o += content;
  o += "end\n";
  *out = std::move(o);
  return Status::Ok();
}

}  // namespace mkdump
