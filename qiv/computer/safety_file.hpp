// The safety file: {"version":1,"hazard": ...} in compact JSON, 0600,
// replaced whole through the temporary ".computer-hazard-{pid}-{n}" beside
// it (created exclusively, flushed, renamed over the file, the folder
// flushed), so a crash leaves either the old record or the new one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "qiv/computer/hazard.hpp"

namespace qiv::computer {

// Writes the record; `created` (when set) sees the temporary just created.
[[nodiscard]] std::expected<void, std::string> safety_file_write(
    const std::filesystem::path& path, const HazardFile& file,
    const std::function<void(const std::filesystem::path&)>& created = {});

// The file's record, or none when the file or its folder does not exist.
// Fails with "read Computer safety state: ...", "Computer safety state is
// unreadable" or the version text.
[[nodiscard]] std::expected<std::optional<HazardFile>, std::string> safety_file_read(
    const std::filesystem::path& path);

// The counter the next write's temporary name will carry (0 in a new process).
std::uint64_t safety_temporary_counter();

}  // namespace qiv::computer
