// A store in a temporary folder with one project "p1", and a second
// connection to its file for looking at what was committed.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "qiv/store/store.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::runtime::session::testing {

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(tmp_ / "root");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    raw().exec(R"(INSERT INTO projects VALUES('p1','2025-01-01T00:00:00Z','{"id":"p1","name":"one"}'))");
  }

  store::testing::RawDb raw() { return store::testing::RawDb(tmp_ / "root/meta.db"); }

  qiv::testing::TempDir tmp_;
  std::shared_ptr<store::Store> store_;
};

}  // namespace qiv::runtime::session::testing
