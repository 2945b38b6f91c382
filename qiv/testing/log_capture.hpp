// Points the log at a fresh temporary folder for one test, at the given
// level, so the test can read back exactly what reached `qiv.log`. The
// filter goes back to "warn" when the capture ends.
#pragma once

#include <string>
#include <string_view>

#include "qiv/testing/temp_dir.hpp"

namespace qiv::testing {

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
