#pragma once
// Console streams. Lines are converted from UTF-8 to the console's own encoding; a character
// the console cannot show becomes "?", so an encoding problem never loses a whole line.
#include <cstdio>
#include <string>

namespace tavro::platform {

// Reads the console's encoding from the locale once (later calls do nothing). A C/POSIX
// locale counts as UTF-8.
void prepare_console();

// Name of the encoding the console streams are written in ("UTF-8", "GBK", ...).
std::string console_encoding();

// True when the stream's descriptor is open (a windowed start has none).
bool stream_available(std::FILE* stream);

// Writes the text and a newline; returns false when nothing could be written (no stream).
bool console_write_line(std::FILE* stream, const std::string& utf8_text);

// UTF-8 text converted to `encoding`, unencodable characters replaced by "?".
std::string encode_for_console(const std::string& utf8_text, const std::string& encoding);

}  // namespace tavro::platform
