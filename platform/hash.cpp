#include "platform/hash.hpp"

#include <openssl/evp.h>

namespace tavro::platform {

std::string to_hex(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string fingerprint8(std::string_view bytes) { return sha256_hex(bytes).substr(0, 8); }
std::string fingerprint12(std::string_view bytes) { return sha256_hex(bytes).substr(0, 12); }

}  // namespace tavro::platform
