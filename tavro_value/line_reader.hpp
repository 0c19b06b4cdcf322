#pragma once
// Reading an events file line by line: every line boundary the loader accepts, a byte-order
// mark dropped, each line stripped of the white space around it.
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace tavro::value {

// An events file that exists but cannot be read (no permission, a directory of that name).
struct EventsReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Readable bytes after every line handed out, so a parser may read past its end.
inline constexpr std::size_t LINE_PADDING = 64;

// Unicode white space removed from both ends, as lines and time texts are stripped.
std::string_view strip_ws(std::string_view s);

using LineSink = void (*)(void* context, std::string_view line);

// Calls sink(context, line) for every stripped, non-empty line of the file. The view stays
// valid for the call and is followed by at least LINE_PADDING readable bytes. Returns false
// when the file does not exist; throws EventsReadError when it cannot be read.
bool read_lines(const std::filesystem::path& path, LineSink sink, void* context);

template <class F>
bool read_lines(const std::filesystem::path& path, F&& on_line) {
  using Fn = std::remove_reference_t<F>;
  return read_lines(
      path, [](void* c, std::string_view line) { (*static_cast<Fn*>(c))(line); },
      const_cast<void*>(static_cast<const void*>(&on_line)));
}

}  // namespace tavro::value
