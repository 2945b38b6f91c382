/*
 * Checks against the real loader that a symbol is found through a library opened on demand, and
 * that a missing symbol or library gives null and an error naming it.
 */
#include "qiv/os/shared_library.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace qiv::os {
namespace {

TEST(SharedLibrary, FindsAFunctionOfALibraryOpenedOnFirstUse) {
  SharedLibrary libm("libm.so.6");
  EXPECT_EQ(libm.error(), "");
  auto* cosine = libm.function<double(double)>("cos");
  ASSERT_NE(cosine, nullptr) << libm.error();
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(libm.error(), "");

  EXPECT_EQ(libm.symbol("no_such_function_here"), nullptr);
  EXPECT_NE(libm.error().find("no_such_function_here"), std::string::npos) << libm.error();
  // The library stays usable after a name it lacks.
  EXPECT_NE(libm.function<double(double)>("sin"), nullptr);
}

TEST(SharedLibrary, AMissingLibraryYieldsNothingAndSaysWhy) {
  SharedLibrary missing("libqiv-no-such-library.so.9");
  // The second round asks again after a failed open, and still has to get null and the error that
  // names the library.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(missing.symbol("anything"), nullptr);
    EXPECT_NE(missing.error().find("libqiv-no-such-library.so.9"), std::string::npos) << missing.error();
  }
}

}  // namespace
}  // namespace qiv::os
