// The artifact index in a program that cannot find the engine's module: this
// test program is built without the RUNPATH that leads the other programs of
// the build to it (CMakeLists.txt).
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/log.hpp"
#include "qiv/store/artifact_index.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What the loader says of a module it cannot find.
const auto kLoaderWords = AllOf(HasSubstr("libqiv-artifact-index.so"), HasSubstr("cannot open shared object file"));

TEST(ArtifactIndexWithoutItsEngine, AnIndexCannotBeOpenedAndTheLoaderSaysWhy) {
  qiv::testing::TempDir dir;
  // Every opening fails the same way, not only the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto index = store_index_open(dir / "index");
    ASSERT_FALSE(index.has_value()) << attempt;
    EXPECT_THAT(index.error(), kLoaderWords) << attempt;
  }
}

TEST(ArtifactIndexWithoutItsEngine, TheStoreWorksWithoutItsIndex) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir home;
  ASSERT_TRUE(qiv::testing::redirect_log(home.path()));
  auto store = store_open(dir / "store");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->index(), nullptr);
  store_index_artifact(**store, "p", "a", "n", "text", "findable");  // does nothing, fails nobody
  EXPECT_THAT(store_search_artifacts(**store, "p", "findable", 10), IsEmpty());
  log::flush();
  const std::string logged = qiv::testing::read_file(home / "qiv.log");
  EXPECT_THAT(logged, HasSubstr("search index unavailable: "));
  EXPECT_THAT(logged, kLoaderWords);
  EXPECT_THAT(logged, ::testing::Not(HasSubstr("indexing failed")));
}

}  // namespace
}  // namespace qiv::store
