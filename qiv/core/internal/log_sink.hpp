// Machinery of log.hpp that callers must not use: the program installs its
// sink once, through log::init. The test fixtures reach it through
// qiv/testing/log_capture.hpp, since one test process points the log at a
// folder of its own for case after case. Tests and qiv/testing may include it.
#pragma once

#include <expected>
#include <filesystem>

#include "qiv/core/owned_file.hpp"

namespace qiv::log::internal {

// Opens <home>/qiv.log as init does and makes it the sink whether or not
// one is installed.
[[nodiscard]] std::expected<void, FileError> replace_sink(const std::filesystem::path& home);

}  // namespace qiv::log::internal
