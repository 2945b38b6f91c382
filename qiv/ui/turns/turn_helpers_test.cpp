/*
 * Checks the turn helpers against a real store in a temporary folder, with a new fixture for each
 * test and for each steering case. The steering test compares the stored turn before and after the
 * call, so it catches a wrong write as well as a wrong result. The folder tests store their
 * projects first, because folders are resolved through the store by project id.
 */
#include "qiv/ui/turns/turn_helpers.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/turn_test_support.hpp"
#include "qiv/ui/host/test_support.hpp"

namespace qiv::ui {
namespace {

// Gives the stored form of a turn. A fresh turn carries a process id, which marks it as running;
// dropping it gives the form of a finished one.
Json turn_value(std::uint32_t index, bool with_pid) {
  Turn t = Turn::make(index, "write the report");
  if (!with_pid) t.pid.reset();
  return t.write_json().value();
}

TEST(TurnHelpers, ASteeredMessageIsKeptOnlyInTheRunningStoredTurn) {
  struct Case {
    const char* name;
    std::optional<Json> stored;
    std::optional<std::uint32_t> current;
    bool kept;
  };
  // The index and process id still match the running turn, so the mistyped answer is the only
  // reason for this record to be left alone.
  Json unreadable = turn_value(2, true);
  unreadable["answer"] = 5;
  Json another_process = turn_value(2, true);
  // One more than this process's id is certain to differ from it, while the index 2 still matches;
  // only the owner of the turn is wrong.
  another_process["pid"] = another_process["pid"].get<std::uint32_t>() + 1;
  const std::vector<Case> cases = {
      {"running turn", turn_value(2, true), 2, true},
      {"nothing stored", std::nullopt, 2, false},
      {"finished turn without pid", turn_value(2, false), 2, false},
      {"another index", turn_value(1, true), 2, false},
      {"no current index", turn_value(2, true), std::nullopt, false},
      {"unreadable record", unreadable, 2, false},
      {"another process's running turn", another_process, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HostFixture fx;
    const std::string session = "s-1";
    // The running turn's index is the conversation's count.
    SessionRecord record = SessionRecord::make(session, "p", CarryPolicy{}, std::nullopt);
    // In the "another index" case the count is 2 but the stored turn is 1, so the latest stored
    // turn is not the running one and must not take the message.
    record.turn_count = 2;
    ASSERT_TRUE(store::store_session_put(*fx.store, session, "p", record.write_json().value()));
    if (c.stored) {
      ASSERT_TRUE(store::testing::put_turn(*fx.store, session, (*c.stored)["index"].get<std::uint32_t>(), *c.stored));
    }
    // At most the newest turn is read. With nothing stored this is empty, and the comparison below
    // then also shows that no turn was created.
    const auto before = store::store_session_turns_recent(*fx.store, session, 1).value();
    auto kept = keep_steered_text(*fx.store, "p", session, c.current, "also the tests");
    // Every case has to succeed as a call: a message that is not kept is reported as false, never
    // as an error.
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, c.kept);
    const auto after = store::store_session_turns_recent(*fx.store, session, 1).value();
    if (c.kept) {
      ASSERT_EQ(after.size(), 1U);
      EXPECT_EQ(after[0]["steered"], Json::array({"also the tests"}));
    } else {
      // Left exactly as it was: an unreadable record is not replaced.
      EXPECT_EQ(after, before);
    }
  }
}

TEST(TurnHelpers, AFolderBelongsToTheFirstProjectWorkingThere) {
  testing::HostFixture fx;
  const auto shared = fx.dir.path() / "shared";
  Project older = Project::make("Older", "");
  older.workspace = shared.string();
  Project newer = Project::make("Newer", "");
  // Joining an empty component adds a trailing separator, so this folder is spelled ".../shared/"
  // and the older project's ".../shared". A plain comparison of strings would miss the match.
  newer.workspace = (shared / "").string();
  Project elsewhere = Project::make("Elsewhere", "");
  elsewhere.workspace = (fx.dir.path() / "other").string();
  // All three are stored because the lookup goes by id; the workspace in the passed record alone
  // would not do.
  for (const auto& p : {older, newer, elsewhere}) ASSERT_TRUE(store::store_project_put(*fx.store, p));

  // The store lists the newest first: of two projects in one folder, the
  // newer is the answer.
  const auto found = project_for_folder({elsewhere, newer, older}, *fx.store, shared);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "Newer");
  EXPECT_FALSE(project_for_folder({elsewhere}, *fx.store, shared));
  // A project the store does not hold has no folder and is skipped.
  EXPECT_EQ(project_for_folder({Project::make("Gone", ""), older}, *fx.store, shared)->name, "Older");
}

TEST(TurnHelpers, TheChatsProjectFolderSaysWhetherItIsTheProjectsOwn) {
  testing::HostFixture fx;
  // The copy keeps the fixture project's id, so storing it updates that project. This comes before
  // the session is made, since the session takes its project, workspace included, from there.
  Project own = fx.project;
  own.workspace = (fx.dir.path() / "mine").string();
  ASSERT_TRUE(store::store_project_put(*fx.store, own));
  auto with_folder = fx.next_engine()->first_chat_session();
  ASSERT_TRUE(with_folder) << with_folder.error().full_text();
  auto folder = chat_project_folder(**with_folder);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->path, fx.dir.path() / "mine");
  EXPECT_TRUE(folder->own);

  // With no workspace recorded, the folder has to come from elsewhere: `own` must be false, yet
  // the path must still be an existing directory.
  const Project plain = Project::make("Plain", "");
  ASSERT_TRUE(store::store_project_put(*fx.store, plain));
  auto without = fx.engine->open_chat(ChatOpening{std::nullopt, plain.id, nullptr, std::nullopt});
  ASSERT_TRUE(without) << without.error().full_text();
  folder = chat_project_folder(**without);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_FALSE(folder->own);
  EXPECT_TRUE(std::filesystem::is_directory(folder->path));
}

}  // namespace
}  // namespace qiv::ui
