// Points the log at a folder of the test's own, so the test can read back
// exactly what reached `qiv.log`, however many cases one process runs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qiv/core/owned_file.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::testing {

// Opens <home>/qiv.log as log::init does and makes it the sink whether or
// not one is installed (log::init would leave an earlier one in place).
[[nodiscard]] std::expected<void, FileError> redirect_log(const std::filesystem::path& home);

// The log pointed at a fresh temporary folder for one test, at the given
// level. The filter goes back to "warn" when the capture ends.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far.
  std::string text() const;

 private:
  TempDir dir_;
};

}  // namespace qiv::testing
