/*
 * Creates keys, signs installers, and reads and writes key files, on top of the digests computed
 * in verify.cc. Each key or signing operation first passes Ready. Sign and SignFile derive the key
 * pair from the 32-byte seed, put the public key into the block, hash the installer, and sign that
 * 64-byte digest. Key files hold a kind line and a base64 line.
 */
#include "integrity/signature.h"

#include <sodium.h>

// Signing and keys: what the builder needs beside verification.
namespace integrity {
namespace {

constexpr std::string_view kSecretKind = "velmox-ed25519-secret-key";
constexpr std::string_view kPublicKind = "velmox-ed25519-public-key";

// sodium_init returns 0 on its first run and 1 when the library is already started, so only a
// negative result fails, and calling it before every operation is harmless.
bool Ready(std::string *error) {
  if (sodium_init() < 0) {
    *error = "the cryptography library cannot start";
    return false;
  }
  return true;
}

}  // namespace

bool MakeKeys(std::string *seed, std::string *publicKey, std::string *error) {
  if (!Ready(error)) return false;
  seed->assign(kSecretSeedSize, '\0');
  randombytes_buf(&(*seed)[0], seed->size());
  return PublicKeyOf(*seed, publicKey, error);
}

bool PublicKeyOf(std::string_view seed, std::string *publicKey, std::string *error) {
  if (!Ready(error)) return false;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  // Reads crypto_sign_SEEDBYTES bytes of seed, the same 32 as kSecretSeedSize; the secret key it
  // also produces embeds the seed, so it is wiped at once.
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char *>(seed.data()));
  sodium_memzero(sk, sizeof sk);
  publicKey->assign(reinterpret_cast<const char *>(pk), sizeof pk);
  return true;
}

bool Sign(const SignedParts &parts, std::string_view seed, SignatureBlock *block, std::string *error) {
  if (!Ready(error)) return false;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char *>(seed.data()));
  // The public key is stored before the digest is taken, because bytes 32 to 63 of the block are
  // among the signed fields.
  block->publicKey.assign(reinterpret_cast<const char *>(pk), sizeof pk);
  unsigned char digest[64], sig[crypto_sign_BYTES];
  SignedDigest(parts, *block, digest);
  // Ed25519 signs the 64-byte digest rather than the installer, so the file's bytes pass only
  // through the hash.
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
  sodium_memzero(sk, sizeof sk);
  block->signature.assign(reinterpret_cast<const char *>(sig), sizeof sig);
  return true;
}

bool SignFile(const ReadAt &read, uint64_t blockAt, uint64_t fileSize, std::string_view seed, SignatureBlock *block,
              std::string *error) {
  if (!Ready(error)) return false;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char *>(seed.data()));
  block->publicKey.assign(reinterpret_cast<const char *>(pk), sizeof pk);
  unsigned char digest[64], sig[crypto_sign_BYTES];
  if (!SignedDigestOf(read, blockAt, fileSize, *block, digest)) {
    sodium_memzero(sk, sizeof sk);
    *error = "cannot read back the installer to sign it";
    return false;
  }
  crypto_sign_detached(sig, nullptr, digest, sizeof digest, sk);
  sodium_memzero(sk, sizeof sk);
  block->signature.assign(reinterpret_cast<const char *>(sig), sizeof sig);
  return true;
}

std::string Fingerprint(std::string_view publicKey) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char *>(publicKey.data()), publicKey.size());
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Only the first 16 of the 32 hash bytes are shown, with a colon before each even-numbered byte
  // after the first, so bytes ab cd ef 01 become abcd:ef01.
  for (int i = 0; i < 16; ++i) {
    if (i > 0 && i % 2 == 0) out += ':';
    out += kHex[h[i] >> 4];
    out += kHex[h[i] & 15];
  }
  return out;
}

std::string FormatKeyFile(std::string_view key, bool secret) {
  char b64[128];
  sodium_bin2base64(b64, sizeof b64, reinterpret_cast<const unsigned char *>(key.data()), key.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return std::string(secret ? kSecretKind : kPublicKind) + "\n" + b64 + "\n";
}

bool ParseKeyFile(std::string_view text, bool secret, std::string *key, std::string *error) {
  std::string_view kind = secret ? kSecretKind : kPublicKind;
  std::string_view other = secret ? kPublicKind : kSecretKind;
  size_t nl = text.find('\n');
  std::string_view first = text.substr(0, nl);
  // A key of the other kind gets its own message, naming the file the user should give instead.
  if (first != kind) {
    *error = first == other ? (secret ? "it is a public key; signing needs the secret key"
                                      : "it is a secret key; give the public key (the .pub file)")
                            : "it is not a velmox key file";
    return false;
  }
  // With no newline nothing follows the kind line, and zero decoded bytes are reported as damage;
  // trailing newlines, carriage returns and spaces are dropped before decoding.
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || rest.back() == ' ')) rest.remove_suffix(1);
  unsigned char bin[64];
  size_t len = 0;
  // 88 base64 characters decode to at most 66 bytes, so longer text is refused before decoding
  // into the 64-byte buffer; the decoded length must then be 32, for a seed or a public key alike.
  if (rest.size() > 88 ||
      sodium_base642bin(bin, sizeof bin, rest.data(), rest.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != (secret ? kSecretSeedSize : kPublicKeySize)) {
    *error = "its key is damaged";
    return false;
  }
  key->assign(reinterpret_cast<const char *>(bin), len);
  sodium_memzero(bin, sizeof bin);
  return true;
}

}  // namespace integrity
