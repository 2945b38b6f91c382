// A store in a temporary folder with one project "p1", and a second
// connection to its file for looking at what was committed.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "qiv/core/records/project.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/expected.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime::session::testing {

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "root");
    ASSERT_THAT(opened, qiv::testing::HasValue());
    store_ = *opened;
    Project project = Project::make("one", "");
    project.id = "p1";
    ASSERT_THAT(store::store_project_put(*store_, project), qiv::testing::HasValue());
  }

  store::testing::RawDb raw() { return store::testing::RawDb(tmp_ / "root/meta.db"); }

  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace qiv::runtime::session::testing
