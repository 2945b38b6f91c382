#include "qiv/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include "qiv/core/log.hpp"

namespace qiv::testing {

LogCapture::LogCapture(std::string_view filter) {
  EXPECT_TRUE(log::redirect_for_tests(dir_.path()));
  log::set_filter(filter);
}

LogCapture::~LogCapture() {
  log::flush();
  log::set_filter("warn");
}

std::string LogCapture::text() const {
  log::flush();
  return read_file(dir_ / "qiv.log");
}

}  // namespace qiv::testing
