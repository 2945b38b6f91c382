// A project of this computer copied to another one with a chat held there,
// changed there, and brought back file by file as the person chose; and a
// copy cut off by the other computer's sudden end, then made whole; and a
// pack stored there and damaged in place, made again there before Bring
// takes it.
#include <future>
#include <map>
#include <string>

#include "app/programs/copies.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::app {
namespace {

class Copies : public ProgramsWithProject {};

TEST_F(Copies, AProjectCopiedThereAndChangedThereComesBackFileByFileAsChosen) {
  start_both();
  ASSERT_FALSE(HasFatalFailure());
  link();
  ASSERT_FALSE(HasFatalFailure());
  add_project("trip", {{"notes.md", "Day one: the coast.\n"},
                       {"plan.md", "Train at nine.\n"},
                       {"keep.md", "Hotel by the harbour.\n"},
                       {"later.md", "Museum, maybe.\n"},
                       {"old.md", "A list to drop.\n"},
                       {"maps/route.txt", "north, then west\n"}});
  ASSERT_FALSE(HasFatalFailure());

  const Json held = hold_with_copy();
  ASSERT_TRUE(held.value("ok", false)) << held.dump() << there.errors();
  const std::string session = held["result"]["location"].value("session", "");
  ASSERT_FALSE(session.empty()) << held.dump();
  EXPECT_EQ(held["result"]["copy"], (Json{{"sent", 6}, {"kept_back", Json::array()}, {"refused", Json::array()}}));
  const auto copy = folder_there();
  ASSERT_FALSE(copy.empty());
  const auto first = files_under(work);
  EXPECT_EQ(files_under(copy), first);

  // There a file is edited, one added and one deleted; three more are
  // edited on both sides.
  write_file(copy / "notes.md", "Day one: the coast. Day two: the hills.\n");
  write_file(copy / "new.md", "Tickets booked.\n");
  std::filesystem::remove(copy / "old.md");
  write_file(copy / "plan.md", "Train at ten, theirs.\n");
  write_file(copy / "keep.md", "Hotel in the old town, theirs.\n");
  write_file(copy / "later.md", "Museum on Sunday, theirs.\n");
  write_file(work / "plan.md", "Train at eight, mine.\n");
  write_file(work / "keep.md", "Hotel by the harbour, booked, mine.\n");
  write_file(work / "later.md", "Museum on Monday, mine.\n");

  const Json state = here.rpc("place_changes", Json{{"session", session}});
  ASSERT_TRUE(state.value("ok", false)) << state.dump();
  EXPECT_EQ(state["result"]["both"], (Json::array({"keep.md", "later.md", "plan.md"})));
  EXPECT_EQ(state["result"]["count"], 6);

  // Theirs for one file, mine for another, no choice yet for the third.
  const Json brought = here.rpc(
      "place_bring", Json{{"session", session}, {"choices", Json{{"plan.md", "theirs"}, {"keep.md", "mine"}}}});
  ASSERT_TRUE(brought.value("ok", false)) << brought.dump() << there.errors();
  const Json& answer = brought["result"];
  EXPECT_EQ(sorted_texts(answer["written"]), (Texts{"new.md", "notes.md", "plan.md"})) << answer.dump();
  EXPECT_EQ(answer["deleted"], Json::array({"old.md"}));
  EXPECT_EQ(answer["refused"], Json::array());
  EXPECT_EQ(answer["kept_mine"], Json::array({"keep.md"}));
  EXPECT_EQ(answer["waiting"], Json::array({"later.md"}));

  // Here: what came back, what was kept, and the waiting file untouched.
  const std::map<std::string, std::string> here_now = {
      {"notes.md", "Day one: the coast. Day two: the hills.\n"},
      {"new.md", "Tickets booked.\n"},
      {"plan.md", "Train at ten, theirs.\n"},
      {"keep.md", "Hotel by the harbour, booked, mine.\n"},
      {"later.md", "Museum on Monday, mine.\n"},
      {"maps/route.txt", "north, then west\n"}};
  EXPECT_EQ(files_under(work), here_now);
  // There: the kept file went back; the waiting one is still theirs.
  auto there_now = here_now;
  there_now["later.md"] = "Museum on Sunday, theirs.\n";
  EXPECT_EQ(files_under(copy), there_now);

  // Only the unchosen file still differs on both sides.
  const Json after = here.rpc("place_changes", Json{{"session", session}});
  ASSERT_TRUE(after.value("ok", false)) << after.dump();
  EXPECT_EQ(after["result"]["both"], Json::array({"later.md"}));
  EXPECT_EQ(after["result"]["count"], 1);
  EXPECT_EQ(uploads_of(here), Texts{});
  EXPECT_EQ(uploads_of(there), Texts{});

  // Choosing it later brings it too, and then nothing waits.
  const Json last = here.rpc("place_bring", Json{{"session", session}, {"choices", Json{{"later.md", "theirs"}}}});
  ASSERT_TRUE(last.value("ok", false)) << last.dump();
  EXPECT_EQ(last["result"]["written"], Json::array({"later.md"}));
  EXPECT_EQ(last["result"]["waiting"], Json::array());
  EXPECT_EQ(files_under(work), there_now);
  EXPECT_EQ(files_under(copy), there_now);
}

TEST_F(Copies, AComputerKilledInTheMiddleOfACopyIsNamedHereLeavesNoHalfFileAndTheRetryCompletes) {
  start_both();
  ASSERT_FALSE(HasFatalFailure());
  link();
  ASSERT_FALSE(HasFatalFailure());
  // Large enough to travel in many parts.
  std::map<std::string, std::string> files = {{"readme.md", "Photos of the trip.\n"}};
  for (unsigned i = 0; i < 3; ++i) files["photos/day-" + std::to_string(i) + ".raw"] = noise(12u << 20, i);
  add_project("photos", files);
  ASSERT_FALSE(HasFatalFailure());

  auto copying = std::async(std::launch::async, [&] { return hold_with_copy(); });
  // Killed once the first parts are there, before the last one came.
  const bool midway = qiv::testing::eventually(
      [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(there.store() / "uploads", ec)) {
          const auto size = entry.file_size(ec);
          if (!ec && size >= (2u << 20)) return true;
        }
        return copying.wait_for(0s) == std::future_status::ready;
      },
      120s, 1ms);
  ASSERT_TRUE(midway);
  ASSERT_NE(copying.wait_for(0s), std::future_status::ready) << "the copy ended before it could be cut off";
  there.kill();
  ASSERT_EQ(copying.wait_for(90s), std::future_status::ready);
  const Json cut = copying.get();
  EXPECT_EQ(error_of(cut), "127.0.0.1 is not answering") << cut.dump();

  // Nothing half-written is in the folder of the copy there, and this side
  // kept no pack.
  EXPECT_EQ(uploads_of(here), Texts{});
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(there.store() / "workspaces", ec)) {
    EXPECT_EQ(files_under(entry.path()), (std::map<std::string, std::string>{})) << entry.path();
  }

  ASSERT_TRUE(there.start());
  EXPECT_EQ(files_under(folder_there()), (std::map<std::string, std::string>{}));
  // Once the link answers again, the same copy goes through whole.
  Json places;
  ASSERT_TRUE(qiv::testing::eventually(
      [&] {
        places = here.rpc("places", Json::object());
        for (const Json& place : places["result"].value("places", Json::array())) {
          if (place.value("name", "") == kPlace && place.value("state", "") == "ok") return true;
        }
        return false;
      },
      60s, 50ms))
      << places.dump();
  const Json again = hold_with_copy();
  ASSERT_TRUE(again.value("ok", false)) << again.dump() << there.errors();
  EXPECT_EQ(again["result"]["copy"]["sent"], 4);
  EXPECT_EQ(files_under(folder_there()), files);
  EXPECT_EQ(uploads_of(here), Texts{});
  EXPECT_EQ(uploads_of(there), Texts{});

  // Both end cleanly, and nothing either started outlives them.
  stop_both_leaving_nothing();
}

// The pack a computer serves is damaged in its store after it was made,
// its size kept. Served as it lies, every Bring would refuse it, naming the
// file, until the files there changed; that computer reads a stored pack
// through before it serves it again and makes it anew, so Bring takes the
// change made there.
TEST_F(Copies, APackThereDamagedInPlaceIsMadeAgainAndBringTakesTheChange) {
  start_both();
  ASSERT_FALSE(HasFatalFailure());
  link();
  ASSERT_FALSE(HasFatalFailure());
  const std::map<std::string, std::string> files = {{"notes.md", "Day one: the coast.\n"},
                                                    {"plan.md", "Train at nine.\n"}};
  add_project("trip", files);
  ASSERT_FALSE(HasFatalFailure());
  const Json held = hold_with_copy();
  ASSERT_TRUE(held.value("ok", false)) << held.dump() << there.errors();
  const std::string session = held["result"]["location"].value("session", "");
  const auto copy = folder_there();
  ASSERT_FALSE(copy.empty());
  write_file(copy / "notes.md", "Day one: the coast. Day two: the hills.\n");

  // There the pack is made as Bring asks for it, then damaged where it
  // holds the edited file; a pack made for the same request is served again.
  std::string project_id;
  for (const Json& row : here.rpc("projects", Json::object()).value("result", Json::array())) {
    if (row.value("name", "") == project) project_id = row.value("id", "");
  }
  ASSERT_FALSE(project_id.empty());
  const std::string runtime = here.rpc("hello", Json::object())["result"].value("runtime", "");
  ASSERT_FALSE(runtime.empty());
  const Json plan = there.rpc("copy_pack", Json{{"origin", runtime},
                                                {"origin_project", project_id},
                                                {"name", project},
                                                {"files", Json::array({"notes.md"})},
                                                {"deleted", Json::array()}});
  ASSERT_TRUE(plan.value("ok", false)) << plan.dump();
  const auto pack = there.store() / "uploads" / ("copy-" + plan["result"].value("stream", "") + ".tar");
  std::string bytes = qiv::testing::read_file(pack);
  const auto at = bytes.find("the hills.");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 10, "the HILLS.");
  write_file(pack, bytes);

  const Json brought = here.rpc("place_bring", Json{{"session", session}});
  ASSERT_TRUE(brought.value("ok", false)) << brought.dump() << there.errors();
  EXPECT_EQ(brought["result"]["written"], Json::array({"notes.md"})) << brought.dump();
  EXPECT_EQ(brought["result"]["refused"], Json::array());
  auto now = files;
  now["notes.md"] = "Day one: the coast. Day two: the hills.\n";
  EXPECT_EQ(files_under(work), now);
  EXPECT_EQ(files_under(copy), now);
  EXPECT_EQ(uploads_of(here), Texts{});
  // Nothing waits to be brought any more.
  const Json state = here.rpc("place_changes", Json{{"session", session}});
  ASSERT_TRUE(state.value("ok", false)) << state.dump();
  EXPECT_EQ(state["result"]["count"], 0);
}

}  // namespace
}  // namespace qiv::app
