// The desktop builder: turns the home folder and the launch choices into the
// desktop application (qiv/ui/app/devirir_app.hpp) that the window runs and
// the headless server serves.
#pragma once

#include <filesystem>
#include <optional>

namespace qiv::app {

// The `uv` program beside the running executable: its folder joined with
// "uv"; given only when that path is a file.
std::optional<std::filesystem::path> uv_beside_executable();

// As above for an executable at `executable`.
std::optional<std::filesystem::path> uv_beside(const std::filesystem::path& executable);

}  // namespace qiv::app
