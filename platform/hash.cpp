/*
 * Computes SHA-256 as lower-case hex through OpenSSL's EVP interface: sha256_hex hashes a buffer
 * in one call, sha256_file streams a file in 1 MiB chunks, and both pass the raw digest to to_hex.
 * The fingerprints are prefixes of the hex digest.
 */
#include "platform/hash.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <vector>

namespace tavro::platform {

std::string to_hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: byte 0xAB gives "ab", byte 0x05 gives "05".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // len receives 32 for SHA-256, so the result is 64 hex digits.
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::optional<std::string> sha256_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  std::vector<char> buf(1 << 20);
  while (ok) {
    std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) ok = EVP_DigestUpdate(ctx, buf.data(), n) == 1;
    // A short read means end of file or an error; ferror tells them apart, and a read error makes
    // the whole result nullopt.
    if (n < buf.size()) {
      ok = ok && !std::ferror(f);
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Skipped when ctx was never created, so a null ctx reaches only EVP_MD_CTX_free.
  ok = ok && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  std::fclose(f);
  if (!ok) return std::nullopt;
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// 8 and 12 hex digits are the first 4 and 6 bytes of the digest.
std::string fingerprint8(std::string_view bytes) { return sha256_hex(bytes).substr(0, 8); }
std::string fingerprint12(std::string_view bytes) { return sha256_hex(bytes).substr(0, 12); }

}  // namespace tavro::platform
