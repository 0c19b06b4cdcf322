#pragma once
// SHA-256 and the two fingerprints shown in place of secrets and texts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::platform {

// Lower-case hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);

// Lower-case hex digest of the bytes.
std::string sha256_hex(std::string_view bytes);

// Digest of a file's bytes, read in chunks; nullopt when it cannot be read.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

// First 8 hex digits: how a key is shown.
std::string fingerprint8(std::string_view bytes);
// First 12 hex digits: how a text is identified in telemetry and reports.
std::string fingerprint12(std::string_view bytes);

}  // namespace tavro::platform
