// Start-up housekeeping in the store's root folder (the program's home).
//
// sweep_uploads removes the entries of `uploads` last written more than
// 86,400 seconds ago (a folder with everything in it); an entry exactly a day
// old or dated in the future stays. It reports nothing: a missing folder, an
// unreadable entry or a failed removal is skipped.
#pragma once

#include <chrono>
#include <filesystem>

#include "qiv/ui/limits.hpp"

namespace qiv::ui {

// `now` is taken once by the caller (the file clock's current time by default).
void sweep_uploads(const std::filesystem::path& root,
                   std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace qiv::ui
