/*
 * Tests the result listing for conversation c1 of project p1. Calls and artifacts are stored
 * separately, so a test can make them disagree, with a call naming an artifact that another call
 * produced or that was never stored. The first test covers order, filters and the limit together,
 * the second a deleted project and an unknown conversation.
 */
#include "qiv/runtime/session/produced.hpp"

#include <gtest/gtest.h>

#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/runtime/session/session_test_support.hpp"
#include "qiv/store/invocations.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::runtime::session {
namespace {

class ProducedTest : public testing::SessionStoreTest {
 protected:
  // The base set-up has to run first, since the insert uses store_.
  void SetUp() override {
    SessionStoreTest::SetUp();
    ASSERT_TRUE(session_record_insert(*store_, "c1", "p1", CarryPolicy{}, std::nullopt));
  }

  // A larger `age` means a newer call: it is added in seconds to a fixed time, which keeps the
  // order independent of the clock.
  void call(const std::string& id, int age, std::vector<std::string> produced, std::string work = "session:c1/0") {
    Invocation inv = Invocation::make("files.write", RiskTier::read, Json::object());
    inv.id = id;
    inv.created_at = Timestamp::from_unix_nanos(1'700'000'000'000'000'000 + age * 1'000'000'000LL);
    inv.work = std::move(work);
    inv.produced = std::move(produced);
    ASSERT_TRUE(store::store_invocation_put(*store_, "p1", inv));
  }

  void artifact(const std::string& id, const std::string& by, Json meta = nullptr) {
    Artifact a = Artifact::make(id, id + ".md", artifact_kind::Text{}, 1, provenance::Produced{by});
    a.meta = std::move(meta);
    ASSERT_TRUE(store::store_artifact_put(*store_, "p1", a));
  }
};

TEST_F(ProducedTest, ListsEachProducedArtifactOnceNewestFirstUpToFifty) {
  // Thirty calls with two artifacts each make 60, ten over the limit. Newest first, call29 down to
  // call5 fill the 50 places, so the last one listed is a5-1.
  for (int i = 0; i < 30; ++i) {
    const std::string id = "call" + std::to_string(i);
    artifact("a" + std::to_string(i) + "-0", id);
    artifact("a" + std::to_string(i) + "-1", id);
    call(id, i, {"a" + std::to_string(i) + "-0", "a" + std::to_string(i) + "-1"});
  }
  artifact("before", "newest", Json{{"before", true}});
  artifact("foreign", "another-call");
  // The newest call adds nothing: a29-0 was produced by call29, "before" holds earlier content,
  // "foreign" has another producer and "missing" is not stored.
  call("newest", 100, {"a29-0", "before", "foreign", "missing"});
  call("other-chat", 200, {"a0-0"}, "session:c10/0");

  auto results = session_produced_results(*store_, "c1");
  ASSERT_TRUE(results) << runtime_error_debug(results.error());
  ASSERT_EQ(results->size(), 50u);
  EXPECT_EQ(results->front().id, "a29-0") << "listed under its own producer, not the newer call that names it";
  EXPECT_EQ((*results)[1].id, "a29-1");
  EXPECT_EQ(results->back().id, "a5-1");
  EXPECT_EQ(results->front().project, "one");
  EXPECT_EQ(results->front().kind, "text");
  EXPECT_EQ(results->front().path, "/client/v1/chats/c1/results/a29-0");
  std::set<std::string> ids;
  for (const auto& r : *results) EXPECT_TRUE(ids.insert(r.id).second) << r.id;
  EXPECT_FALSE(ids.contains("before"));
  EXPECT_FALSE(ids.contains("foreign"));
}

TEST_F(ProducedTest, AGoneProjectIsLabelledQivAndAMissingConversationFails) {
  artifact("x", "call");
  call("call", 1, {"x"});
  // The conversation still names p1, and its calls and artifacts are looked up by that id, so only
  // the label changes.
  raw().exec("DELETE FROM projects WHERE id='p1'");
  auto results = session_produced_results(*store_, "c1");
  ASSERT_TRUE(results);
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().project, "QIV");

  // An unknown conversation is an error, not an empty list.
  auto missing = session_produced_results(*store_, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "");
}

}  // namespace
}  // namespace qiv::runtime::session
