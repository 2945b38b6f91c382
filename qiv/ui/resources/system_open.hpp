// Opens a file in the application this computer's desktop associates with
// it: `xdg-open <path>`, found on PATH, waited for.
//
//   if (auto opened = open_with_system(path); !opened) ... opened.error()   // the exit status, or errno
#pragma once

#include <expected>
#include <filesystem>

namespace qiv::ui {

// The opener's non-zero exit status (128 + the signal when a signal ended
// it), or the errno of a start that failed.
[[nodiscard]] std::expected<void, int> open_with_system(const std::filesystem::path& path);

}  // namespace qiv::ui
