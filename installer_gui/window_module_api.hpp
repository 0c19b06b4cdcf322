#pragma once
// What the installer and its window module agree on. Raise the version when a signature
// changes, so an old module next to a new installer is refused instead of misbehaving.
#include <cstddef>

namespace tavro::installer {
struct Args;
}

#define TAVRO_WINDOW_ABI 1
#define TAVRO_WINDOW_MODULE_NAME "tavro_window.so"

extern "C" {
using tavro_window_abi_fn = int();
// 0 when the window was closed; else 1 with a Chinese message in `error`.
using tavro_window_run_fn = int(const tavro::installer::Args* args, char* error,
                                std::size_t error_size);
using tavro_window_alert_fn = void(const char* title, const char* text);
}
