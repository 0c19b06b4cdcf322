/*
 * Converts UTF-8 lines to the console's encoding and writes them to a stdio stream.
 * prepare_console runs once per process: it ignores SIGPIPE, briefly switches LC_CTYPE to the
 * environment's locale to read its codeset into g_encoding, then restores the previous locale.
 * console_write_line checks the stream's descriptor, encodes the text with that codeset, writes it
 * with a newline and flushes. encode_for_console hands iconv one UTF-8 sequence at a time, so a
 * failed conversion costs one "?" and resets the converter.
 */
#include "platform/console.hpp"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <mutex>

#include "platform/utf8.hpp"

namespace tavro::platform {
namespace {
std::once_flag g_once;
// Stays "UTF-8" unless the locale reports another codeset; written only inside the call_once, so
// later readers see a fixed value.
std::string g_encoding = "UTF-8";

// Case-insensitive match of exactly two spellings: "UTF8" and "utf-8" match, any other alias does
// not.
bool is_utf8_name(std::string name) {
  name = to_lower_ascii(name);
  return name == "utf-8" || name == "utf8";
}
}  // namespace

void prepare_console() {
  std::call_once(g_once, [] {
    // A closed pipe must not kill the installer in the middle of a run.
    std::signal(SIGPIPE, SIG_IGN);
    const char* prev = std::setlocale(LC_CTYPE, nullptr);
    // Copied into a string because the pointer setlocale returns may be overwritten by the next
    // setlocale call.
    std::string saved = prev ? prev : "C";
    if (std::setlocale(LC_CTYPE, "")) {
      std::string codeset = nl_langinfo(CODESET);
      // ANSI_X3.4-1968 is the codeset glibc reports for the C/POSIX locale; like UTF-8, it leaves
      // g_encoding at "UTF-8".
      if (!codeset.empty() && codeset != "ANSI_X3.4-1968" && !is_utf8_name(codeset))
        g_encoding = codeset;
    }
    std::setlocale(LC_CTYPE, saved.c_str());
  });
}

std::string console_encoding() {
  prepare_console();
  return g_encoding;
}

bool stream_available(std::FILE* stream) {
  int fd = stream ? ::fileno(stream) : -1;
  // F_GETFD fails on a closed descriptor, so a stream whose descriptor was never opened reports
  // false.
  return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
}

std::string encode_for_console(const std::string& utf8_text, const std::string& encoding) {
  std::string text = utf8_sanitize(utf8_text);
  if (is_utf8_name(encoding)) return text;
  iconv_t cd = ::iconv_open(encoding.c_str(), "UTF-8");
  // An encoding iconv does not know leaves the sanitized UTF-8 unchanged instead of failing the
  // write.
  if (cd == reinterpret_cast<iconv_t>(-1)) return text;
  std::string out;
  // Character by character, so one unencodable symbol costs exactly one "?".
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Sequence length from the lead byte, e.g. "é" (C3 A9) gives n = 2, so both bytes go to iconv
    // together.
    if (c >= 0xF0)
      n = 4;
    else if (c >= 0xE0)
      n = 3;
    else if (c >= 0xC0)
      n = 2;
    char in_buf[4];
    text.copy(in_buf, n, i);
    char out_buf[16];
    char* in_p = in_buf;
    char* out_p = out_buf;
    std::size_t in_left = n, out_left = sizeof out_buf;
    if (::iconv(cd, &in_p, &in_left, &out_p, &out_left) == static_cast<std::size_t>(-1)) {
      // The call with null arguments returns the converter to its initial state, so the next
      // character starts clean.
      out += '?';
      ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    } else {
      out.append(out_buf, sizeof out_buf - out_left);
    }
    i += n;
  }
  ::iconv_close(cd);
  return out;
}

bool console_write_line(std::FILE* stream, const std::string& utf8_text) {
  if (!stream_available(stream)) return false;
  std::string bytes = encode_for_console(utf8_text, console_encoding()) + "\n";
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
  // The flush is attempted even after a short write; either failure makes the result false.
  ok = std::fflush(stream) == 0 && ok;
  // Clearing the error flag keeps one failed write from marking the stream bad for later lines.
  if (!ok) std::clearerr(stream);
  return ok;
}

}  // namespace tavro::platform
