/*
 * Tests the Computer's state object and its safety file against a scripted back end. The safety
 * tests build a Rig over a temporary folder, load the safety record, then compare the bytes on
 * disk, the hazard in memory and the value published on the hazard channel, since one change has
 * to reach all three. A load has to come before recipient MACs can be computed. The later tests
 * cover who holds the Computer, the epoch that outdates a staged draft, bringing an app to the
 * front, and waiting on a channel.
 */
#include "qiv/computer/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>

#include "qiv/computer/safety_file.hpp"
#include "qiv/computer/test_support.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/testing/subprocess.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::computer {
namespace {

namespace fs = std::filesystem;
using scripted::Rig;

// Builds hazards that differ only in their effect id, so a test can tell "drafted" from
// "submission begun" by that field alone. The 44 characters match the length of a real recipient
// MAC: 32 bytes of SHA-256 output take 44 characters in base64.
Hazard sample_hazard(std::optional<std::string> effect = std::nullopt) {
  return Hazard{HazardKind::draft_present, "Chat", "w1", "c1", "m1", std::string(44, 'A'), 1700000000, effect};
}

TEST(SafetyFile, FirstUseWritesAnEmptyRecord) {
  qiv::testing::TempDir dir;
  Rig rig(dir.path());
  // Taken before the load, because the load publishes even when there is no hazard: the value
  // stays empty while the version goes up by one.
  const auto before = rig.state->hazard_channel().version();
  ASSERT_TRUE(rig.state->computer_safety_load().has_value());
  EXPECT_EQ(qiv::testing::read_file(rig.safety_path), R"({"version":1,"hazard":null})");
  struct stat st{};
  ASSERT_EQ(::stat(rig.safety_path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must let the owner read and
  // write and give group and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rig.state->hazard_channel().version(), before + 1);
  EXPECT_EQ(rig.state->hazard_channel().current(), std::nullopt);
  // The star takes off the expected; what is compared is the optional inside it, so an empty
  // optional means "read fine, no hazard".
  EXPECT_EQ(*rig.state->hazard_read(), std::nullopt);
}

TEST(SafetyFile, AHazardIsWrittenWithANullEffectId) {
  qiv::testing::TempDir dir;
  Rig rig(dir.path());
  ASSERT_TRUE(rig.state->computer_safety_load().has_value());
  ASSERT_TRUE(rig.state->hazard_record(sample_hazard()).has_value());
  // Compares the whole text, so the order of the fields and the explicit null for a missing effect
  // id are part of the format. Renaming or moving a field breaks this test.
  EXPECT_EQ(qiv::testing::read_file(rig.safety_path),
            R"({"version":1,"hazard":{"kind":"draft_present","app":"Chat","window_identifier":"w1",)"
            R"("conversation_identifier":"c1","composer_identifier":"m1","recipient_mac":")" +
                std::string(44, 'A') + R"(","created_at":1700000000,"effect_id":null}})");
  // The channel carries only the kind and the app, not the window, the conversation or the MAC.
  EXPECT_EQ(rig.state->hazard_channel().current(), (HazardStatus{HazardKind::draft_present, "Chat"}));
}

TEST(SafetyFile, WhatLoadsAndWhatIsUnreadable) {
  // Left without its closing brace, so that a case can either add an effect_id or close the object
  // as it is. Appending "}}" closes the hazard and then the record around it.
  const std::string hazard =
      R"({"kind":"submitted_unconfirmed","app":"Chat","window_identifier":"w1","conversation_identifier":"c1",)"
      R"("composer_identifier":"m1","recipient_mac":"x","created_at":5)";
  struct Case {
    std::string text;
    std::optional<std::string> failure;  // none: loads
    bool has_hazard = false;
  };
  // Accepted are an unknown key, a missing hazard, a missing effect id, the positional array form
  // and trailing white space. Refused are another version, a repeated key, a hazard without
  // created_at, text after the record, and a version that is a string or absent. Only the wrong
  // version number gets a message of its own; the others share the "unreadable" one.
  const Case cases[] = {
      {R"({"hazard":null,"version":1,"later":[1]})", {}},
      {R"({"version":1})", {}},
      {R"({"version":1,"hazard":)" + hazard + R"(,"effect_id":"message-1-1"}})", {}, true},
      {R"({"version":1,"hazard":)" + hazard + "}}", {}, true},
      {R"([1,["submitted_unconfirmed","Chat","w1","c1","m1","x",5,null]])", {}, true},
      {"{\"version\":1,\"hazard\":null}  \n", {}},
      {R"({"version":2,"hazard":null})", "Computer safety state is version 2; this QIV reads version 1"},
      {R"({"version":1,"version":1,"hazard":null})", "Computer safety state is unreadable"},
      {R"({"version":1,"hazard":{"kind":"draft_present","app":"Chat","window_identifier":"w1",)"
       R"("conversation_identifier":"c1","composer_identifier":"m1","recipient_mac":"x"}})",
       "Computer safety state is unreadable"},
      {R"({"version":1,"hazard":null} x)", "Computer safety state is unreadable"},
      {R"({"version":"1","hazard":null})", "Computer safety state is unreadable"},
      {R"({"hazard":null})", "Computer safety state is unreadable"},
  };
  // Each case gets its own folder and state, so a failed load cannot colour the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    qiv::testing::TempDir dir;
    Rig rig(dir.path());
    dir.write("computer/safety.json", c.text);
    auto loaded = rig.state->computer_safety_load();
    if (c.failure) {
      EXPECT_EQ(loaded.error(), *c.failure);
      // Nothing was kept: the next load reads the file again.
      dir.write("computer/safety.json", R"({"version":1,"hazard":null})");
      EXPECT_TRUE(rig.state->computer_safety_load().has_value());
    } else {
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(rig.state->hazard_read()->has_value(), c.has_hazard);
    }
  }
}

// The first Rig is gone before the second is built, and the two share only the folder, so the
// hazard can reach the second state only through the file. The effect id has to survive the trip
// as well.
TEST(SafetyFile, AHazardFromAnEarlierRunBlocksAgain) {
  qiv::testing::TempDir dir;
  {
    Rig first(dir.path());
    ASSERT_TRUE(first.state->computer_safety_load().has_value());
    ASSERT_TRUE(first.state->hazard_record(sample_hazard("message-1-1")).has_value());
  }
  Rig next(dir.path());
  ASSERT_TRUE(next.state->computer_safety_load().has_value());
  EXPECT_EQ(**next.state->hazard_read(), sample_hazard("message-1-1"));
  EXPECT_EQ(next.state->hazard_channel().current(), (HazardStatus{HazardKind::draft_present, "Chat"}));
}

TEST(SafetyFile, TemporariesCountFromZeroInEachRun) {
  // A new process, so that its counter starts where a run's does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process and reports through its exit code. The callback collects the name of
  // the temporary file of each write, and the code is 0 only if both writes worked and the names
  // end in 0 and then 1 after the process id.
  auto two_writes = [] {
    qiv::testing::TempDir dir;
    std::vector<std::string> names;
    auto seen = [&](const fs::path& temp) { names.push_back(temp.filename().string()); };
    const auto path = dir.path() / "safety.json";
    bool ok = safety_file_write(path, HazardFile{}, seen).has_value() &&
              safety_file_write(path, HazardFile{}, seen).has_value();
    const std::vector<std::string> expected = {fmt::format(".computer-hazard-{}-0", ::getpid()),
                                               fmt::format(".computer-hazard-{}-1", ::getpid())};
    std::exit(ok && names == expected ? 0 : 1);
  };
  EXPECT_EXIT(two_writes(), ::testing::ExitedWithCode(0), "");
}

// The name of a temporary file is predictable, so something may already stand there. A write must
// replace it, and must not write through it when it is a link.
TEST(SafetyFile, ALeftoverTemporaryOfTheSameNameIsReplaced) {
  qiv::testing::TempDir dir;
  const auto path = dir.path() / "safety.json";
  const auto victim = dir.write("victim", "keep me");
  // What a run killed between create and rename leaves, and a link in its place.
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link);
    // Worked out afresh on each pass, because a write uses up a number and the next one takes
    // another name.
    const auto leftover = dir.path() / fmt::format(".computer-hazard-{}-{}", ::getpid(), safety_temporary_counter());
    if (as_link) {
      fs::create_symlink(victim, leftover);
    } else {
      dir.write(leftover.filename().string(), "half");
    }
    ASSERT_TRUE(safety_file_write(path, HazardFile{}).has_value());
    EXPECT_EQ(qiv::testing::read_file(path), R"({"version":1,"hazard":null})");
    // symlink_status looks at the entry itself and does not follow a link, so a link left behind
    // would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(leftover)));
  }
  // Had the write followed the link, the record would have ended up in this file.
  EXPECT_EQ(qiv::testing::read_file(victim), "keep me");
}

// A plain file named "computer" stands where the folder has to go. This failure is not remembered:
// once the file is removed, the same state loads. A failed write behaves differently, as the next
// test shows.
TEST(SafetyFile, AFolderThatCannotBeMadeFailsTheLoadUntilItCan) {
  qiv::testing::TempDir dir;
  const auto blocker = dir.write("computer", "a file where the folder belongs");
  Rig rig(dir.path());
  auto first = rig.state->computer_safety_load();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().starts_with("create Computer safety folder: ")) << first.error();
  fs::remove(blocker);
  EXPECT_TRUE(rig.state->computer_safety_load().has_value());
}

TEST(SafetyFile, AFailedWriteSticksForTheLifeOfTheState) {
  qiv::testing::TempDir dir;
  Rig rig(dir.path());
  ASSERT_TRUE(rig.state->computer_safety_load().has_value());
  const auto folder = rig.safety_path.parent_path();
  // Moving the folder away and putting a file in its place makes the next write fail after a load
  // that worked.
  fs::rename(folder, dir.path() / "moved");
  dir.write("computer", "in the way");
  auto failed = rig.state->hazard_record(sample_hazard());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("create Computer safety folder: "));
  EXPECT_EQ(rig.state->lock()->hazard, std::nullopt);  // the hazard in memory stays as it was
  EXPECT_EQ(rig.state->hazard_read().error(), failed.error());
  // The blocking file has to go first, since a folder cannot be renamed onto a plain file.
  fs::remove(dir.path() / "computer");
  fs::rename(dir.path() / "moved", folder);
  // The disk is usable again and this write succeeds, yet load and read go on giving the first
  // error. Only a new state gets past it.
  ASSERT_TRUE(rig.state->hazard_record(std::nullopt).has_value());
  EXPECT_EQ(rig.state->computer_safety_load().error(), failed.error());
  EXPECT_EQ(rig.state->hazard_read().error(), failed.error());
}

// Takes away one requirement at a time: the path, a key that can be fetched, and the key provider
// itself. Each has its own message, and recording without a path is worded differently from
// loading without one.
TEST(SafetyFile, LoadNeedsAPathAndAKey) {
  Rig no_path({});
  EXPECT_EQ(no_path.state->computer_safety_load().error(), "this app did not configure message-draft safety");
  EXPECT_EQ(no_path.state->hazard_record(std::nullopt).error(), "Computer message safety is not configured");
  qiv::testing::TempDir dir;
  Rig failing(dir.path());
  failing.key->failure = "the keyring is locked";
  EXPECT_EQ(failing.state->computer_safety_load().error(), "the keyring is locked");
  // A key that cannot be fetched stops the load before a first record is written.
  EXPECT_FALSE(fs::exists(failing.safety_path));
  ComputerSettings settings;
  settings.safety_path = dir.path() / "s.json";
  settings.back_end = failing.back_end;
  EXPECT_EQ(ComputerState::make(settings)->computer_safety_load().error(),
            "this app did not configure the Computer safety key");
}

TEST(RecipientMac, AgreesWithOpenssl) {
  qiv::testing::TempDir dir;
  Rig rig(dir.path());
  // Before a load there is no MAC to be had, so the order of these calls matters.
  EXPECT_EQ(rig.state->recipient_mac_compute("Ann").error(), "Computer safety is not initialized");
  ASSERT_TRUE(rig.state->computer_safety_load().has_value());
  auto mac = rig.state->recipient_mac_compute(" Ann\n");
  ASSERT_TRUE(mac.has_value());
  EXPECT_EQ(mac->size(), 44u);
  // White space around the name is trimmed before the MAC is taken, but case counts: " Ann\n"
  // equals "Ann", and "ann" does not.
  EXPECT_EQ(*mac, *rig.state->recipient_mac_compute("Ann"));
  EXPECT_NE(*mac, *rig.state->recipient_mac_compute("ann"));

  qiv::testing::RunOptions in;
  // No newline at the end, because openssl hashes every byte it is given and the state hashes the
  // trimmed name.
  in.stdin_text = "Ann";
  // An independent computation of the same HMAC. The key given here has to be the one FixedKey
  // hands out, and -binary makes openssl print the raw bytes, which are then encoded as the state
  // does.
  auto ran = qiv::testing::run_program(
      "/usr/bin/openssl",
      {"mac", "-digest", "SHA256", "-macopt",
       "hexkey:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "-binary", "HMAC"},
      in);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(*mac, base64_encode(ran.out));
}

// Taking back returns the name of the holder, clears looks and pictures, and marks the owner as
// stopped.
TEST(ComputerState, TakeBackStopsTheHolder) {
  Rig rig({});
  rig.state->lock()->looks_by_owner["agent"] = OwnerLook{};
  rig.state->lock()->pictures_by_owner["agent"] = OwnerPicture{};
  EXPECT_EQ(rig.state->take_back(), "agent");
  {
    // The braces end `fields`, and the lock it holds, before the state is called again.
    auto fields = rig.state->lock();
    EXPECT_FALSE(fields->holder.has_value());
    EXPECT_TRUE(fields->looks_by_owner.empty());
    EXPECT_TRUE(fields->pictures_by_owner.empty());
    EXPECT_TRUE(fields->stopped_owners.contains("agent"));
  }
  const auto holder_version = rig.state->holder_channel().version();
  // With no holder left there is no name to return, but the call still publishes on the holder
  // channel and leaves the activity at stopped.
  EXPECT_EQ(rig.state->take_back(), std::nullopt);
  EXPECT_EQ(rig.state->epoch(), 2u);
  EXPECT_EQ(rig.state->holder_channel().version(), holder_version + 1);
  auto activity = rig.state->activity_channel().current();
  ASSERT_TRUE(activity.has_value());
  EXPECT_EQ(*activity, (ComputerActivity{2, "", "", ActivityPhase::stopped, std::nullopt}));
}

TEST(ComputerState, ReleasingAnOwner) {
  Rig rig({});
  for (auto owner : {"agent", "other"}) {
    auto fields = rig.state->lock();
    fields->looks_by_owner[owner] = OwnerLook{};
    fields->pictures_by_owner[owner] = OwnerPicture{};
    fields->stopped_owners.insert(owner);
  }
  // "other" does not hold the Computer, so its records and its stopped mark go while the epoch and
  // the activity stay untouched.
  rig.state->owner_release("other");
  EXPECT_EQ(rig.state->epoch(), 0u);
  EXPECT_FALSE(rig.state->activity_channel().current().has_value());
  EXPECT_FALSE(rig.state->lock()->looks_by_owner.contains("other"));
  EXPECT_FALSE(rig.state->lock()->stopped_owners.contains("other"));
  // Releasing the holder does more: the epoch goes from 0 to 2, the hold ends and the activity
  // becomes idle, not stopped as after a take-back.
  rig.state->owner_release("agent");
  EXPECT_EQ(rig.state->epoch(), 2u);
  EXPECT_FALSE(rig.state->lock()->holder.has_value());
  EXPECT_EQ(rig.state->activity_channel().current()->phase, ActivityPhase::idle);
  EXPECT_TRUE(rig.state->lock()->pictures_by_owner.empty());
}

// A draft stays valid while it is the staged one, its owner holds the Computer, the recorded
// hazard has no effect id, and the epoch is the one it was staged in. Each refusal gives the same
// text.
TEST(ComputerState, ADraftStaysValidOnlyAsStaged) {
  qiv::testing::TempDir dir;
  Rig rig(dir.path());
  ASSERT_TRUE(rig.state->computer_safety_load().has_value());
  ASSERT_TRUE(rig.state->hazard_record(sample_hazard()).has_value());
  StagedDraft draft;
  draft.owner = "agent";
  draft.sequence = 4;
  // The draft remembers the epoch of its staging; a later move of the epoch outdates it.
  draft.epoch = rig.state->epoch();
  rig.state->lock()->staged_draft = draft;
  EXPECT_TRUE(rig.state->draft_still_valid(draft).has_value());
  const std::string changed = "the draft changed or was already submitted; check the app before continuing";
  StagedDraft other = draft;
  other.sequence = 5;
  EXPECT_EQ(rig.state->draft_still_valid(other).error(), changed);
  rig.hold("someone else");
  EXPECT_EQ(rig.state->draft_still_valid(draft).error(), changed);
  rig.hold("agent");
  // An effect id on the hazard means that submission may have begun, so the draft must not be used
  // again.
  ASSERT_TRUE(rig.state->hazard_record(sample_hazard("message-1-1")).has_value());
  EXPECT_EQ(rig.state->draft_still_valid(draft).error(), changed);
  // Puts back the hazard without an effect id, so that it cannot explain the refusal after the
  // epoch moves.
  ASSERT_TRUE(rig.state->hazard_record(sample_hazard()).has_value());
  rig.state->epoch_move();
  EXPECT_EQ(rig.state->draft_still_valid(draft).error(), changed);
}

TEST(BringToFront, TheFirstFrontAppMustBeTheOneAskedFor) {
  Rig rig({});
  int lists = 0;
  // The hook runs without the back end's mutex, so it takes the lock itself before changing the
  // apps. Both apps are marked as front at first, and Notes comes first in the list, so Chat does
  // not count yet.
  rig.back_end->on_call = [&](std::string_view call) {
    if (call != "list_apps") return;
    std::lock_guard lock(rig.back_end->mutex);
    // Chat comes to the front at the tenth look, behind another front app until then.
    rig.back_end->apps = {App{"Notes", 1, true}, App{"Chat", 2, true}};
    // Only the tenth look succeeds. "chat" is accepted for "Team Chat", so the match ignores case
    // and takes part of a name.
    if (++lists == 10) rig.back_end->apps = {App{"Notes", 1, false}, App{"Team Chat", 2, true}};
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(bring_to_front(*rig.back_end, "chat", {}).has_value());
  // Ten looks must take at least 1500 ms together, which shows that the function waits between
  // looks and does not spin.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // Starts the count beyond ten, so the switch never happens and the call has to give up.
  lists = 100;
  EXPECT_EQ(bring_to_front(*rig.back_end, "Chat", {}).error(), "Chat did not come to the front, so nothing was typed");
  // A failure to list the apps is passed on as it is, not turned into the "did not come to the
  // front" text.
  rig.back_end->failures["list_apps"] = "no bus";
  EXPECT_EQ(bring_to_front(*rig.back_end, "Chat", {}).error(), "no bus");
}

TEST(ComputerChannels, ANewSubscriberStartsAfterTheCurrentValue) {
  Rig rig({});
  rig.state->activity_record("Chat", "computer.look", ActivityPhase::acting, std::nullopt);
  const auto seen = rig.state->activity_channel().version();
  std::stop_source stop;
  // Stopped beforehand, so the wait returns at once on this thread. It comes back empty because
  // nothing newer than `seen` exists; the value already current is not handed out again.
  stop.request_stop();
  EXPECT_FALSE(rig.state->activity_channel().wait_after(stop.get_token(), seen).has_value());
  rig.state->activity_record("Chat", "computer.look", ActivityPhase::idle, std::nullopt);
  // The empty token can never be stopped, but the second record is already newer than `seen`, so
  // the wait ends at once with sequence 2.
  auto next = rig.state->activity_channel().wait_after({}, seen);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->first->sequence, 2u);
  EXPECT_EQ(next->first->phase, ActivityPhase::idle);
}

}  // namespace
}  // namespace qiv::computer
