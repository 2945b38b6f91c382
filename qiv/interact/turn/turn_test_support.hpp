// Fixtures of the General turn's tests: a real store in a temporary folder
// with one project and an open conversation in it.
#pragma once

#include <gtest/gtest.h>

#include "qiv/interact/turn/conversation.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::interact::testing {

class ConversationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(dir_ / "store");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = *opened;
    project_ = Project::make("Site", "");
    project_.workspace = (dir_ / "site").string();
    ASSERT_TRUE(store::store_project_put(*store_, project_));
    auto session = runtime::session::session_record_insert(*store_, "c1", project_.id, CarryPolicy{}, "mock:m1");
    ASSERT_TRUE(session) << session.error().message();
    conversation_.store = store_;
    conversation_.session = std::move(*session);
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
  Project project_;
  GeneralConversation conversation_;
};

}  // namespace qiv::interact::testing
