/*
 * Sends the log to a temporary folder and flushes before reading the file back.
 */
#include "qiv/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include "qiv/core/internal/log_sink.hpp"
#include "qiv/core/log.hpp"

namespace qiv::testing {

std::expected<void, FileError> redirect_log(const std::filesystem::path& home) {
  return log::internal::replace_sink(home);
}

LogCapture::LogCapture(std::string_view filter) {
  EXPECT_TRUE(redirect_log(dir_.path()));
  log::set_filter(filter);
}

LogCapture::~LogCapture() {
  // Flushed here because dir_ is destroyed after this body, while the folder is still there.
  log::flush();
  log::set_filter("warn");
}

std::string LogCapture::text() const {
  log::flush();
  return read_file(dir_ / "qiv.log");
}

}  // namespace qiv::testing
