/*
 * Checks the pieces a project copy shares: the stream file path, the lock registry, the turns
 * early parts wait for, the copy key with the base parameters, and the lookup of a held chat's
 * project. The path and store tests work in temporary directories, while the turns test runs real
 * threads against one CopyTurns. Several refusals are compared by their exact message, so a
 * reworded message has to change here too.
 */
#include "qiv/ui/places/copy/copy_wire.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/interact/interaction/held_chat.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

TEST(CopyWire, StreamPathAcceptsOnlyIdsOfTheRuleAndThenMakesTheFolder) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The lengths sit on both sides of the bounds: 64 letters pass and 65 fail, the 8 of `ABCdef09`
  // pass and 7 fail. The others refused hold `_`, `.` or `/`.
  const Case cases[] = {
      {std::string(64, 'a'), true},
      {"123e4567-e89b-12d3-a456-426614174000", true},
      {"ABCdef09", true},
      {"abcdefg", false},
      {std::string(65, 'a'), false},
      {"abcd_efgh", false},
      {"abcd.efgh", false},
      {"abcd/efgh", false},
      {"../abcdefgh", false},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case: the folder made for an accepted id would otherwise hide
    // whether a refused id made one.
    qiv::testing::TempDir base;
    auto path = copy_stream_path(base.path(), c.id);
    if (c.ok) {
      ASSERT_TRUE(path) << c.id;
      EXPECT_EQ(*path, base / "uploads" / ("copy-" + c.id + ".tar"));
      EXPECT_TRUE(std::filesystem::is_directory(base / "uploads"));
    } else {
      ASSERT_FALSE(path) << c.id;
      EXPECT_EQ(path.error().message, "a stream id is 8 to 64 letters, digits or `-`");
      EXPECT_FALSE(std::filesystem::exists(base / "uploads")) << c.id;
    }
  }
}

TEST(CopyWire, StreamPathReportsAFolderThatCannotBeMade) {
  qiv::testing::TempDir base;
  // The id is valid, so the call gets past the id check and fails at making the folder, whose name
  // a plain file already has.
  base.write("uploads", "a file where the folder goes");
  auto path = copy_stream_path(base.path(), "abcdefgh");
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().message.find("io: "), std::string::npos) << path.error().message;
}

TEST(CopyWire, LocksAreOnePerKindAndKey) {
  CopyLocks locks;
  const auto a = locks.lock(CopyLockKind::origin, "p:https://x");
  EXPECT_EQ(a, locks.lock(CopyLockKind::origin, "p:https://x"));
  EXPECT_NE(a, locks.lock(CopyLockKind::destination, "p:https://x"));
  EXPECT_NE(a, locks.lock(CopyLockKind::origin, "q:https://x"));

  // The same name waits for its holder; another name does not.
  auto held = a->acquire({});
  // `held` has to live to the end of the test, as it is what makes the try on the same name fail.
  ASSERT_TRUE(held);
  EXPECT_FALSE(locks.lock(CopyLockKind::origin, "p:https://x")->try_acquire());
  EXPECT_TRUE(locks.lock(CopyLockKind::destination, "p:https://x")->try_acquire());
}

// A linked peer that sends more parts ahead of their turn than a sender can
// have waiting would otherwise hold a worker and a part's bytes for each.
TEST(CopyWire, NoMorePartsWaitForTheirTurnThanASenderCanHaveThere) {
  CopyTurns turns;
  // Far beyond the 20 seconds of the probing loop, so the threads are let go by the answered part
  // and not by their deadline.
  const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::atomic<std::size_t> waited{0};
  std::vector<std::jthread> waiting;
  for (std::size_t i = 0; i < kCopyPartsWaiting; ++i) {
    // A thread asks again when refused, because the probe below can briefly take one of the 16
    // places.
    waiting.emplace_back([&](std::stop_token stop) {
      while (!turns.wait_past(0, far, stop) && !stop.stop_requested()) std::this_thread::yield();
      ++waited;
    });
  }
  // Refused only once that many wait; before that it is let in.
  bool refused = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    // The probe's deadline has already passed, so when let in it comes back at once with true;
    // false means that the places are full.
    refused = !turns.wait_past(0, std::chrono::steady_clock::now(), {});
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(waited, 0u);
  // One answered part takes the count from 0 to 1, past the `seen` of 0 the threads gave, and so
  // releases them all.
  turns.answered();
  // Destroying the threads joins them, so the count read next is final.
  waiting.clear();
  EXPECT_EQ(waited, kCopyPartsWaiting);
  EXPECT_TRUE(turns.wait_past(turns.seen(), std::chrono::steady_clock::now(), {}));
}

TEST(CopyWire, KeyAndBaseParametersNameTheProjectAndThePlace) {
  Project project;
  project.id = "p1";
  project.name = "Garden";
  EXPECT_EQ(print_json(copy_call_params("rt-self", project)),
            R"({"origin":"rt-self","origin_project":"p1","name":"Garden"})");

  PlaceLink studio{"Studio", true, true, "rt-studio", "https://studio.lan"};
  auto key = copy_key(project, studio);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "p1:https://studio.lan");

  // No address is given, so the key has nothing to put after its colon.
  PlaceLink attic{"Attic", true, true, std::nullopt};
  auto none = copy_key(project, attic);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Attic runs an older version that cannot hold chats");
}

TEST(CopyWire, ChatProjectIsTheStoredProjectOrGone) {
  qiv::testing::TempDir root;
  auto store = store::store_open(root.path());
  ASSERT_TRUE(store);
  Project project = Project::make("Garden", "");
  ASSERT_TRUE(store::store_project_put(**store, project));

  interact::HeldChat held;
  held.project = project.id;
  auto found = copy_chat_project(**store, held);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->name, "Garden");

  held.project = "missing";
  auto gone = copy_chat_project(**store, held);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "this chat's project is gone");
}

}  // namespace
}  // namespace qiv::ui
