/*
 * Makes random strings from OpenSSL's RAND_bytes. random_bytes fetches the raw bytes, and the
 * other functions re-encode them as URL-safe base64, hex or UUID text.
 */
#include "platform/random.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "platform/hash.hpp"

namespace tavro::platform {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // Zero bytes skips the call and yields an empty string; a failing source throws.
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("secure random source unavailable");
  return out;
}

std::string token_urlsafe(std::size_t nbytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw = random_bytes(nbytes);
  std::string out;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(raw[k]); };
  // Each 3 bytes give 24 bits, cut from the top into four 6-bit alphabet indices.
  for (; i + 3 <= raw.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  std::size_t rest = raw.size() - i;
  // One leftover byte gives two characters and two give three, with no '=' padding; 16 bytes make
  // 5 groups plus 1, so 22 characters.
  if (rest == 1) {
    unsigned v = b(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
  }
  return out;
}

std::string token_hex(std::size_t nbytes) { return to_hex(random_bytes(nbytes)); }

std::string uuid4() {
  std::string raw = random_bytes(16);
  // Sets the version nibble to 4 and the variant bits to binary 10, as RFC 4122 requires for
  // random UUIDs.
  raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);
  raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);
  // The 32 hex digits are split into groups of 8-4-4-4-12.
  std::string h = to_hex(raw);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace tavro::platform
