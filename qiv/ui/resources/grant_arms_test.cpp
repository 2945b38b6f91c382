/*
 * Runs the page's grant operations against a store whose valid grants were written by the approval
 * engine, so the two sides must agree on project and record form. The fixture opens the host
 * before each test; a helper then makes the engine keep a grant, and the operations list or remove
 * it. One test follows a list through its removals, the other takes the table away and expects
 * errors.
 */
#include "qiv/ui/resources/grant_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/test_support.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
using runtime::ApprovalDecision;

class GrantArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(false);
  }

  // The person answers allow_always for a call of the class.
  void grant_always(const std::string& class_) {
    auto asker = std::make_shared<runtime::testing::ScriptedAsker>(std::vector{ApprovalDecision::allow_always});
    // The asker and Approvals live only for this call. The grant can be listed later because it
    // was kept in the store, under the project given to set_route before the decision.
    runtime::Approvals approvals(asker);
    approvals.set_route(store, project.id);
    runtime::ApprovalRequest request;
    request.action = "files.write";
    request.class_ = class_;
    request.preview = "files.write(" + class_ + ")";
    // A failed ASSERT returns from this helper only; the calling test goes on and fails at its own
    // checks.
    ASSERT_EQ(approvals.decide(request), ApprovalDecision::allow_always);
  }

  CallResult grants() { return run(ref(ResourceKind::project), K::grants); }
  CallResult remove(Json input) { return run(ref(ResourceKind::project), K::grant_remove, std::move(input)); }
};

TEST_F(GrantArmsTest, AGrantKeptByTheEngineIsListedAndRemovedOnce) {
  EXPECT_EQ(outcome(grants()), "ok []");
  grant_always("files.write@docs");
  grant_always("shell");
  // A row that no longer reads is hidden, yet stays removable.
  ASSERT_TRUE(store::store_record_put(*store, "approval_grant", project.id + "/broken", project.id,
                                      Json{{"class", "broken"}}));
  auto listed = grants();
  ASSERT_TRUE(listed) << listed.error();
  // Three rows are stored by now, so a size of 2 shows that the unreadable one is left out without
  // failing the whole list.
  ASSERT_EQ(listed->size(), 2u);
  // Collected in iteration order, since the order of the keys is part of what is checked; lookups
  // by name would not notice a change.
  std::vector<std::string> keys;
  for (const auto& [key, value] : (*listed)[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"class", "action", "preview", "granted_at"}));
  EXPECT_EQ((*listed)[0]["class"], "files.write@docs");
  EXPECT_EQ((*listed)[0]["action"], "files.write");
  EXPECT_EQ((*listed)[0]["preview"], "files.write(files.write@docs)");
  EXPECT_EQ((*listed)[1]["class"], "shell");

  EXPECT_EQ(outcome(remove(Json{{"class", "files.write@docs"}})), R"(ok {"removed":true})");
  // Removing a grant that is gone is an answer, not an error. A missing `class`, below, is
  // answered the same way.
  EXPECT_EQ(outcome(remove(Json{{"class", "files.write@docs"}})), R"(ok {"removed":false})");
  EXPECT_EQ(outcome(remove(Json{{"class", "broken"}})), R"(ok {"removed":true})");
  EXPECT_EQ(outcome(remove(Json::object())), R"(ok {"removed":false})");
  auto left = grants();
  ASSERT_TRUE(left) << left.error();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0]["class"], "shell");
}

TEST_F(GrantArmsTest, AFailingStoreAnswersItsError) {
  grant_always("shell");
  {
    // The inner block ends this second handle on the database before the operations run.
    store::testing::RawDb raw(store->root() / "meta.db");
    raw.exec("DROP TABLE records");
  }
  auto listed = grants();
  ASSERT_FALSE(listed);
  // Looks only for the name of the dropped table, so the rest of the store's wording may change.
  EXPECT_NE(listed.error().full_text().find("records"), std::string::npos) << listed.error();
  auto removed = remove(Json{{"class", "shell"}});
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().full_text().find("records"), std::string::npos) << removed.error();
}

}  // namespace
}  // namespace qiv::ui
