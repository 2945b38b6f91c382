// What the tests that drive a real browser need: whether this computer can
// start one (Chromium, and unshare for the sandbox it runs in), and a skip
// where it cannot.
//
//   TEST(Browser, OpensAPage) {
//     REQUIRE_CHROMIUM();
//     ...
//   }
#pragma once

#include <gtest/gtest.h>

#include "qiv/os/process.hpp"

namespace qiv::browser {

// In the module's namespace: a `testing` one here would hide qiv::testing
// from the tests that include it.
inline bool have_chromium() {
  return os::find_program("chromium").has_value() && os::find_program("unshare").has_value();
}

}  // namespace qiv::browser

// One statement: an `else` after it cannot pair with its `if`.
#define REQUIRE_CHROMIUM()                                                                \
  do {                                                                                    \
    if (!::qiv::browser::have_chromium()) GTEST_SKIP() << "no chromium on this computer"; \
  } while (false)
