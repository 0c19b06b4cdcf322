#pragma once
// Cryptographically strong random text (OpenSSL RAND_bytes).
#include <cstddef>
#include <string>

namespace tavro::platform {

std::string random_bytes(std::size_t n);
// URL-safe base64 of n random bytes, without padding.
std::string token_urlsafe(std::size_t nbytes);
// Lower-case hex of n random bytes.
std::string token_hex(std::size_t nbytes);
// Random version 4 UUID, lower case with hyphens.
std::string uuid4();

}  // namespace tavro::platform
