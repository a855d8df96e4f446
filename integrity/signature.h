// Signed installers: Ed25519 signatures (libsodium) over the whole
// installer, held in a block of 128 bytes right after the runtime, before
// the archive, where the locator never looks (the runtime finds it at its
// own length, which velmox-build records in it):
//
//   offset  0  16 bytes  "velmox-signature"
//          16   4 bytes  format version, little-endian: 1
//          20   4 bytes  flags, little-endian: bit 0 = the installer checks
//                        its signature when it starts
//          24   8 bytes  zero
//          32  32 bytes  the signer's public key
//          64  64 bytes  the signature
//
// What is signed is a BLAKE2b-512 digest of a domain text, bytes 16 to 63
// of the block, the block's offset and the file's length (8 bytes each,
// little-endian), and every byte of the file before and after the block:
// the runtime, the archive and the tail section. A signature guards
// against damage and against changes by someone who does not hold the
// secret key; it cannot stop someone from removing it or signing the
// changed installer with a key of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace integrity {

constexpr size_t kSignatureBlockSize = 128;
constexpr size_t kPublicKeySize = 32;
constexpr size_t kSecretSeedSize = 32;
constexpr uint32_t kRequireSignature = 1;

struct SignatureBlock {
  uint32_t version = 1;
  uint32_t flags = 0;
  std::string publicKey;  // kPublicKeySize bytes
  std::string signature;  // 64 bytes
};

// Whether `bytes` (kSignatureBlockSize of them) are a signature block; fills
// *out. Only the magic is tested: a damaged rest fails the signature check.
bool ParseSignatureBlock(std::string_view bytes, SignatureBlock *out);
std::string FormatSignatureBlock(const SignatureBlock &block);

// The installer's bytes before the signature block (the runtime) and after
// it (the archive and the tail section, in one or two pieces).
struct SignedParts {
  std::string_view before;
  std::string_view after[2];
};

// Makes a key pair from a fresh random seed.
bool MakeKeys(std::string *seed, std::string *publicKey, std::string *error);
// The public key of a secret seed.
bool PublicKeyOf(std::string_view seed, std::string *publicKey, std::string *error);

// Fills block->signature.
bool Sign(const SignedParts &parts, std::string_view seed, SignatureBlock *block, std::string *error);
// Whether block's signature matches the parts and its public key.
bool VerifySignature(const SignedParts &parts, const SignatureBlock &block);
// The digest that a signature covers (64 bytes).
void SignedDigest(const SignedParts &parts, const SignatureBlock &block, unsigned char out[64]);

// The same for an installer read in pieces (of any size, on i386 too):
// `read` gives `len` bytes at `pos` of the file, or false. The file is
// `fileSize` bytes long and its signature block starts at `blockAt`.
using ReadAt = std::function<bool(uint64_t pos, char *data, size_t len)>;
bool SignedDigestOf(const ReadAt &read, uint64_t blockAt, uint64_t fileSize, const SignatureBlock &block,
                    unsigned char out[64]);
bool SignFile(const ReadAt &read, uint64_t blockAt, uint64_t fileSize, std::string_view seed, SignatureBlock *block,
              std::string *error);
// False also when the file cannot be read.
bool VerifyFileSignature(const ReadAt &read, uint64_t blockAt, uint64_t fileSize, const SignatureBlock &block);

// A short text that names a public key: 32 hexadecimal digits of its
// SHA-256, in groups of four.
std::string Fingerprint(std::string_view publicKey);

// Key files: text, one line naming the kind, one line of base64.
std::string FormatKeyFile(std::string_view key, bool secret);
bool ParseKeyFile(std::string_view text, bool secret, std::string *key, std::string *error);

}  // namespace integrity
