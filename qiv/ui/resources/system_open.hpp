// Opens a file or an address with this computer's desktop opener
// (`xdg-open`, found on PATH), waited for.
//
//   if (auto opened = open_with_system(path); !opened) show(opened.error().full_text());
//     // "the system could not open it (xdg-open exited with status 4)"
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qiv/ui/error.hpp"

namespace qiv::ui {

// Runs `opener` (a name on PATH, or a path) with `target` as its one
// argument and waits for it, at most a minute; whatever it started stays
// running. A failure to start it, or an end other than status 0, is "the
// system could not open it ({why})": "xdg-open exited with status <n>" or
// "ended by signal <n>", the opener named by its file name, or the reason a
// start failed.
[[nodiscard]] std::expected<void, UiError> open_with(std::string_view target, const std::string& opener);

// open_with the path and `xdg-open`.
[[nodiscard]] std::expected<void, UiError> open_with_system(const std::filesystem::path& path);

}  // namespace qiv::ui
