// Paths compared as folder names, component by component: repeated and
// trailing separators and "." components name no further folder. No file
// system is consulted.
#pragma once

#include <filesystem>

namespace qiv::os {

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// Whether `inner` is `outer` or lies inside it.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace qiv::os
