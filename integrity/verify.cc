/*
 * Lays out and reads the 128-byte signature block and computes the digest a signature covers.
 * SignedDigest hashes in-memory parts and SignedDigestOf hashes a file read through a callback,
 * and the two must agree byte for byte. Both feed the domain text, block bytes 16 to 63, the
 * block's offset, the file length, then every byte outside the block. The Verify functions check
 * sizes and version, rebuild that digest and test it against the block's own public key.
 */
#include "integrity/signature.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

// What the runtime needs to check a signature, kept apart from signing and
// key handling: sodium_init (which those need for randomness) brings every
// primitive of the library along, and the functions here need nothing of
// it (BLAKE2b and Ed25519 verification run as they are).
namespace integrity {
namespace {

constexpr std::string_view kMagic = "velmox-signature";
constexpr std::string_view kDomain = "velmox installer signature 1\n";

void PutLe(std::string *out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(char((v >> (8 * i)) & 0xff));
}

uint32_t GetLe32(std::string_view b, size_t at) {
  uint32_t v = 0;
  // Builds the value from the highest byte down, so the bytes 01 00 00 00 at `at` read as 1.
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(b[at + size_t(i)]);
  return v;
}

}  // namespace

// The digest that the signature covers.
void SignedDigest(const SignedParts &parts, const SignatureBlock &block, unsigned char out[64]) {
  std::string head(kDomain);
  // Bytes 16 to 63 hold the version, the flags, the zero field and the public key; the signature
  // at 64 cannot cover itself, so it is left out.
  std::string fields = FormatSignatureBlock(block).substr(16, 48);
  head += fields;
  crypto_generichash_blake2b_state st;
  crypto_generichash_blake2b_init(&st, nullptr, 0, 64);
  crypto_generichash_blake2b_update(&st, reinterpret_cast<const unsigned char *>(head.data()), head.size());
  std::string lengths;
  PutLe(&lengths, parts.before.size(), 8);
  // The second value is the whole file's length: with 1000 bytes before the block and pieces of
  // 5000 and 24 after, the hash gets 1000 and 6152, exactly what SignedDigestOf receives as
  // blockAt and fileSize.
  PutLe(&lengths, parts.before.size() + kSignatureBlockSize + parts.after[0].size() + parts.after[1].size(), 8);
  crypto_generichash_blake2b_update(&st, reinterpret_cast<const unsigned char *>(lengths.data()), lengths.size());
  for (std::string_view part : {parts.before, parts.after[0], parts.after[1]}) {
    crypto_generichash_blake2b_update(&st, reinterpret_cast<const unsigned char *>(part.data()), part.size());
  }
  crypto_generichash_blake2b_final(&st, out, 64);
}

bool SignedDigestOf(const ReadAt &read, uint64_t blockAt, uint64_t fileSize, const SignatureBlock &block,
                    unsigned char out[64]) {
  // Testing blockAt > fileSize first keeps the subtraction from wrapping; the whole block must lie
  // inside the file.
  if (blockAt > fileSize || fileSize - blockAt < kSignatureBlockSize) return false;
  std::string head(kDomain);
  head += FormatSignatureBlock(block).substr(16, 48);
  PutLe(&head, blockAt, 8);
  PutLe(&head, fileSize, 8);
  crypto_generichash_blake2b_state st;
  crypto_generichash_blake2b_init(&st, nullptr, 0, 64);
  crypto_generichash_blake2b_update(&st, reinterpret_cast<const unsigned char *>(head.data()), head.size());
  // The 1 MiB buffer bounds memory for any file size: a 3 MiB file with its block at 500000 is
  // hashed as one read of 500000 bytes, then from 500128 as reads of 1048576, 1048576 and 548448
  // bytes.
  std::string buf(1 << 20, '\0');
  for (auto [from, to] : {std::make_pair(uint64_t(0), blockAt), std::make_pair(blockAt + kSignatureBlockSize, fileSize)}) {
    while (from < to) {
      size_t n = size_t(std::min<uint64_t>(buf.size(), to - from));
      if (!read(from, &buf[0], n)) return false;
      crypto_generichash_blake2b_update(&st, reinterpret_cast<const unsigned char *>(buf.data()), n);
      from += n;
    }
  }
  crypto_generichash_blake2b_final(&st, out, 64);
  return true;
}

bool VerifyFileSignature(const ReadAt &read, uint64_t blockAt, uint64_t fileSize, const SignatureBlock &block) {
  // The verify call reads exactly 32 key bytes and 64 signature bytes, so any other size, or a
  // version other than 1, is refused first.
  if (block.version != 1 || block.publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
      block.signature.size() != crypto_sign_BYTES) {
    return false;
  }
  unsigned char digest[64];
  if (!SignedDigestOf(read, blockAt, fileSize, block, digest)) return false;
  return crypto_sign_ed25519_verify_detached(reinterpret_cast<const unsigned char *>(block.signature.data()), digest,
                                             sizeof digest,
                                             reinterpret_cast<const unsigned char *>(block.publicKey.data())) == 0;
}

bool ParseSignatureBlock(std::string_view bytes, SignatureBlock *out) {
  if (bytes.size() != kSignatureBlockSize || bytes.substr(0, kMagic.size()) != kMagic) return false;
  out->version = GetLe32(bytes, 16);
  out->flags = GetLe32(bytes, 20);
  out->publicKey = std::string(bytes.substr(32, kPublicKeySize));
  out->signature = std::string(bytes.substr(64, crypto_sign_BYTES));
  return true;
}

std::string FormatSignatureBlock(const SignatureBlock &block) {
  std::string out(kMagic);
  PutLe(&out, block.version, 4);
  PutLe(&out, block.flags, 4);
  out.append(8, '\0');
  out += block.publicKey;
  // Each resize pads or cuts the data, so the signature always starts at offset 64 and the result
  // is exactly 128 bytes, whatever the field sizes.
  out.resize(64, '\0');
  out += block.signature;
  out.resize(kSignatureBlockSize, '\0');
  return out;
}

bool VerifySignature(const SignedParts &parts, const SignatureBlock &block) {
  if (block.version != 1 || block.publicKey.size() != crypto_sign_PUBLICKEYBYTES ||
      block.signature.size() != crypto_sign_BYTES) {
    return false;
  }
  unsigned char digest[64];
  SignedDigest(parts, block, digest);
  return crypto_sign_ed25519_verify_detached(reinterpret_cast<const unsigned char *>(block.signature.data()), digest,
                                     sizeof digest,
                                     reinterpret_cast<const unsigned char *>(block.publicKey.data())) == 0;
}

}  // namespace integrity
