#include "qiv/ui/resources/uploads.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "qiv/core/base64.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {
namespace fs = std::filesystem;

Json part(std::string path, std::uint64_t offset, std::string_view bytes) {
  return Json{{"path", std::move(path)}, {"offset", offset}, {"data", base64_encode(bytes)}};
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kId = "a1-B2-c3";

TEST(UploadDirTest, IdsOfEightToSixtyFourLettersDigitsOrDash) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const std::vector<Case> cases = {{"abcdefg", false},           {std::string(65, 'a'), false},
                                   {"abcdefgh", true},           {"a1-B2-c3", true},
                                   {std::string(64, 'Z'), true}, {"abc_defg", false},
                                   {"../abcdefgh", false},       {"abcdéfgh", false}};
  for (const auto& c : cases) {
    auto dir = upload_dir("/store", c.id);
    EXPECT_EQ(dir.has_value(), c.accepted) << c.id;
    if (dir) {
      EXPECT_EQ(*dir, fs::path("/store/uploads") / c.id);
    } else {
      EXPECT_EQ(dir.error(), "an upload id is 8 to 64 letters, digits or `-`");
    }
  }
}

TEST(UploadWritePartsTest, PartsResumeSkipAndRefuseAGap) {
  qiv::testing::TempDir root;
  const fs::path file = root.path() / "uploads" / kId / "docs/a.txt";

  auto first = upload_write_parts(root.path(), kId, Json::array({part("docs/a.txt", 0, "hello")}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, Json({{"written", 5}}));
  // The same first part again leaves one copy.
  ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("docs/a.txt", 0, "hello")})));
  EXPECT_EQ(slurp(file), "hello");

  ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("docs/a.txt", 5, "world")})));
  EXPECT_EQ(slurp(file), "helloworld");
  auto again = upload_write_parts(root.path(), kId, Json::array({part("docs/a.txt", 5, "world")}));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json({{"written", 5}}));
  EXPECT_EQ(slurp(file), "helloworld");

  auto gap = upload_write_parts(root.path(), kId, Json::array({part("docs/a.txt", 12, "x")}));
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error(), "`docs/a.txt` has 10 bytes here, not 12; send it again from the start");
  auto missing = upload_write_parts(root.path(), kId, Json::array({part("b.txt", 7, "x")}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "`b.txt` has 0 bytes here, not 7; send it again from the start");

  // Offset 0 replaces a longer file.
  ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("docs/a.txt", 0, "hi")})));
  EXPECT_EQ(slurp(file), "hi");
}

// The parts of a call are decoded into one buffer that the next call uses
// again: each part writes its own bytes and none of another's.
TEST(UploadWritePartsTest, EachPartOfACallWritesItsOwnBytes) {
  qiv::testing::TempDir root;
  const fs::path dir = root.path() / "uploads" / kId;
  std::string big(70'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 8));
  auto wrote = upload_write_parts(root.path(), kId,
                                  Json::array({part("a.txt", 0, "first"), part("b.bin", 0, big),
                                               Json{{"path", "empty.txt"}}, part("a.txt", 5, " and more")}));
  ASSERT_TRUE(wrote) << wrote.error();
  EXPECT_EQ(*wrote, Json({{"written", 14 + big.size()}}));
  EXPECT_EQ(slurp(dir / "a.txt"), "first and more");
  EXPECT_EQ(slurp(dir / "b.bin"), big);
  EXPECT_EQ(slurp(dir / "empty.txt"), "");
  ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("c.txt", 0, "xy")})));
  EXPECT_EQ(slurp(dir / "c.txt"), "xy");
}

TEST(UploadWritePartsTest, RefusalsBeforeAnythingIsWritten) {
  qiv::testing::TempDir root;
  struct Case {
    const char* what;
    Json parts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a list", Json{{"path", "a"}}, "`parts` is a list"},
      {"blank path", Json::array({part("a.txt", 0, "x"), part("   ", 0, "y")}), "a file needs a path"},
      {"bad Base64", Json::array({part("a.txt", 0, "x"), Json{{"path", "b"}, {"data", "AB=="}}}),
       "the data of a part is not Base64"},
      {"over the limit",
       Json::array({part("a.txt", 0, std::string(kUploadCallBytes - 1, 'a')), part("b.txt", 0, "bc")}),
       "a call carries at most 8388608 bytes"},
  };
  for (const auto& c : cases) {
    auto wrote = upload_write_parts(root.path(), kId, c.parts);
    ASSERT_FALSE(wrote) << c.what;
    EXPECT_EQ(wrote.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(root.path() / "uploads" / kId / "a.txt")) << c.what;
  }
  auto limit = upload_write_parts(root.path(), kId,
                                  Json::array({part("a.txt", 0, std::string(kUploadCallBytes - 1, 'a')),
                                               part("b.txt", 0, "b")}));
  ASSERT_TRUE(limit) << limit.error();
  EXPECT_EQ(*limit, Json({{"written", kUploadCallBytes}}));
  EXPECT_EQ(fs::file_size(root.path() / "uploads" / kId / "a.txt"), kUploadCallBytes - 1);
}

TEST(UploadWritePartsTest, PathsStayInsideTheUploadAndFoldersAreNotFiles) {
  qiv::testing::TempDir root;
  auto out = upload_write_parts(root.path(), kId, Json::array({part("../x", 0, "x")}));
  ASSERT_FALSE(out);
  EXPECT_FALSE(fs::exists(root.path() / "uploads" / "x"));
  ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("img/a.png", 0, "p")})));
  auto folder = upload_write_parts(root.path(), kId, Json::array({part("img", 0, "x")}));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "`img` is a folder");
  EXPECT_EQ(*upload_write_parts(root.path(), kId, nullptr), Json({{"written", 0}}));
}

// Parts sent against a.txt holding "hello": each answers what it wrote or
// why it wrote nothing, and leaves the files as they were when refused. A
// refused part is remembered: the upload is not added while it is missing,
// and a.txt sent again whole from its start brings what lies within it.
TEST(UploadWritePartsTest, HostilePartsWriteNothingTheyDoNotSay) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    Json part;
    std::string refusal;  // empty: written
    std::string a_txt;
    std::string missing;  // what the add names as missing; empty: nothing
    bool resent_brings_it = false;
  };
  const std::vector<Case> cases = {
      {"the same last bytes again", part("a.txt", 3, "lo"), "", "hello", "", false},
      {"other bytes over the last ones", part("a.txt", 3, "XY"),
       "`a.txt` holds other bytes at 3; send it again from the start", "hello", "`a.txt` lacks bytes 3 to 4", true},
      {"a gap", part("a.txt", 7, "XY"), "`a.txt` has 5 bytes here, not 7; send it again from the start", "hello",
       "`a.txt` lacks bytes 7 to 8", false},
      {"an offset whose end wraps to the file's size", part("a.txt", kMax - 2, "abcdefgh"),
       "`a.txt` has 5 bytes here, not 18446744073709551613; send it again from the start", "hello",
       "`a.txt` lacks bytes 18446744073709551613 to 18446744073709551614", false},
      {"an offset whose end wraps to an empty file's size", part("b.txt", kMax, "x"),
       "`b.txt` has 0 bytes here, not 18446744073709551615; send it again from the start", "hello",
       "`b.txt` lacks its part from byte 18446744073709551615", false},
      {"a file named like the completion marker", part("done", 0, "d"), "", "hello", "", false},
  };
  for (const auto& c : cases) {
    qiv::testing::TempDir root;
    ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("a.txt", 0, "hello")})));
    auto wrote = upload_write_parts(root.path(), kId, Json::array({c.part}));
    if (c.refusal.empty()) {
      ASSERT_TRUE(wrote) << c.name << ": " << wrote.error();
    } else {
      ASSERT_FALSE(wrote) << c.name;
      EXPECT_EQ(wrote.error(), c.refusal) << c.name;
    }
    EXPECT_EQ(slurp(root.path() / "uploads" / kId / "a.txt"), c.a_txt) << c.name;
    // The upload goes on taking parts.
    ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("z.txt", 0, "z")}))) << c.name;
    if (!c.missing.empty()) {
      const std::string lacks =
          "the upload is not added: " + c.missing + ", which did not arrive whole; send that part again";
      auto refused = upload_move_into_project(root.path(), kId, root.path() / "proj");
      ASSERT_FALSE(refused) << c.name;
      EXPECT_EQ(refused.error(), lacks) << c.name;
      EXPECT_FALSE(fs::exists(root.path() / "proj" / "z.txt")) << c.name;
      ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("a.txt", 0, "hello")}))) << c.name;
      if (!c.resent_brings_it) {
        refused = upload_move_into_project(root.path(), kId, root.path() / "proj");
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error(), lacks) << c.name;
        continue;
      }
    }
    // Its files move whole.
    auto moved = upload_move_into_project(root.path(), kId, root.path() / "proj");
    ASSERT_TRUE(moved) << c.name << ": " << moved.error();
    EXPECT_EQ(slurp(root.path() / "proj" / "a.txt"), c.a_txt) << c.name;
    EXPECT_EQ(slurp(root.path() / "proj" / "z.txt"), "z") << c.name;
    EXPECT_FALSE(fs::exists(root.path() / "uploads" / kId)) << c.name;
    // The marker beside the folder keeps the answer, whatever the upload's files are called.
    EXPECT_EQ(slurp(root.path() / "uploads" / (kId + ".done")), print_json(*moved)) << c.name;
  }
}

TEST(UploadMoveTest, EntriesTakeFreeNamesInByteOrder) {
  qiv::testing::TempDir root;
  const fs::path project = root.path() / "workspaces" / "p1";
  root.write("workspaces/p1/notes.txt", "old notes");
  root.write("workspaces/p1/.env", "old env");
  root.write("workspaces/p1/archive.tar.gz", "old archive");
  ASSERT_TRUE(upload_write_parts(root.path(), kId,
                                 Json::array({part("notes.txt", 0, "new notes"), part("b.txt", 0, "b"),
                                              part("img/a.png", 0, "p"), part(".env", 0, "e"),
                                              part("archive.tar.gz", 0, "z")})));
  auto moved = upload_move_into_project(root.path(), kId, project);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->at("added"), Json::array({".env 2", "archive.tar 2.gz", "b.txt", "img", "notes 2.txt"}));
  EXPECT_EQ(moved->at("as"), Json({{".env", ".env 2"},
                                   {"archive.tar.gz", "archive.tar 2.gz"},
                                   {"b.txt", "b.txt"},
                                   {"img", "img"},
                                   {"notes.txt", "notes 2.txt"}}));
  EXPECT_EQ(slurp(project / "notes.txt"), "old notes");
  EXPECT_EQ(slurp(project / "notes 2.txt"), "new notes");
  EXPECT_EQ(slurp(project / "img/a.png"), "p");
  EXPECT_FALSE(fs::exists(root.path() / "uploads" / kId));

  // The first answer lost on its way: the retry is given it again.
  auto repeated = upload_move_into_project(root.path(), kId, project);
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ(*repeated, *moved);
  EXPECT_FALSE(fs::exists(project / "notes 3.txt"));

  // notes 2.txt taken as well: the next one is notes 3.txt.
  const std::string next_id = "a1-B2-c4";
  ASSERT_TRUE(upload_write_parts(root.path(), next_id, Json::array({part("notes.txt", 0, "third")})));
  auto third = upload_move_into_project(root.path(), next_id, project);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->at("added"), Json::array({"notes 3.txt"}));
}

// A kill in the middle of a move, after the first entry went into the
// project: the retry moves the rest and answers all of them, as the whole
// move would have.
TEST(UploadMoveTest, AMoveKilledHalfwayIsFinishedByItsRetry) {
  GTEST_FLAG_SET(death_test_style, "fast");
  qiv::testing::TempDir root;
  const fs::path project = root.path() / "proj";
  root.write("proj/b.txt", "another b");
  ASSERT_TRUE(upload_write_parts(root.path(), kId,
                                 Json::array({part("a.txt", 0, "a"), part("b.txt", 0, "b"), part("c.txt", 0, "c")})));
  const auto killed = [&] {
    int renames = 0;
    set_upload_rename_hook([&](const fs::path&) {
      if (++renames == 2) ::kill(::getpid(), SIGKILL);
    });
    (void)upload_move_into_project(root.path(), kId, project);
  };
  EXPECT_EXIT(killed(), ::testing::KilledBySignal(SIGKILL), "");
  ASSERT_EQ(slurp(project / "a.txt"), "a") << "the kill came after the first move";
  ASSERT_TRUE(fs::exists(root.path() / "uploads" / kId / "b.txt"));

  auto retried = upload_move_into_project(root.path(), kId, project);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(*retried, Json({{"added", {"a.txt", "b 2.txt", "c.txt"}},
                            {"as", {{"a.txt", "a.txt"}, {"b.txt", "b 2.txt"}, {"c.txt", "c.txt"}}}}));
  EXPECT_EQ(slurp(project / "b 2.txt"), "b");
  EXPECT_EQ(slurp(project / "b.txt"), "another b");
  EXPECT_EQ(slurp(project / "c.txt"), "c");
  EXPECT_FALSE(fs::exists(root.path() / "uploads" / kId));
}

// A marker whose names reach out of the upload folder takes nothing from
// there: it is answered as it stands, and the file it names stays.
TEST(UploadMoveTest, AMarkerNamingAFileOutsideTheUploadMovesNothing) {
  qiv::testing::TempDir root;
  const fs::path project = root.path() / "proj";
  root.write("outside.txt", "not the upload's");
  ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("a.txt", 0, "a")})));
  const std::string marker = R"({"added":["outside.txt"],"as":{"../../outside.txt":"outside.txt"}})";
  root.write("uploads/" + kId + ".done", marker);
  auto moved = upload_move_into_project(root.path(), kId, project);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(print_json(*moved), marker);
  EXPECT_EQ(slurp(root.path() / "outside.txt"), "not the upload's");
  EXPECT_FALSE(fs::exists(project / "outside.txt"));
}

// A marker that a kill cut off as it was written holds no answer: it is
// swept, and the upload moves as if it were not there.
TEST(UploadMoveTest, ATornMarkerIsSweptAndTheUploadMoves) {
  for (const std::string torn : {"", R"({"added":["a.t)"}) {
    qiv::testing::TempDir root;
    const fs::path project = root.path() / "proj";
    ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("a.txt", 0, "a")})));
    root.write("uploads/" + kId + ".done", torn);
    auto moved = upload_move_into_project(root.path(), kId, project);
    ASSERT_TRUE(moved) << torn << ": " << moved.error();
    const Json whole{{"added", {"a.txt"}}, {"as", {{"a.txt", "a.txt"}}}};
    EXPECT_EQ(*moved, whole) << torn;
    EXPECT_EQ(slurp(project / "a.txt"), "a") << torn;
    EXPECT_EQ(slurp(root.path() / "uploads" / (kId + ".done")), print_json(whole)) << torn;
  }
}

TEST(UploadMoveTest, AFileMadeAfterTheNameIsChosenIsNotReplaced) {
  qiv::testing::TempDir root;
  const fs::path project = root.path() / "proj";
  ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("notes.txt", 0, "uploaded")})));
  int calls = 0;
  set_upload_rename_hook([&](const fs::path& target) {
    // Someone else writes the chosen name first, once.
    if (calls++ == 0) std::ofstream(target) << "made meanwhile";
  });
  auto moved = upload_move_into_project(root.path(), kId, project);
  set_upload_rename_hook({});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->at("added"), Json::array({"notes 2.txt"}));
  EXPECT_EQ(slurp(project / "notes.txt"), "made meanwhile");
  EXPECT_EQ(slurp(project / "notes 2.txt"), "uploaded");
}

// A move stopped after copying a file and before taking it out of the
// upload: the retry finds the copy whole and answers it, making no second.
TEST(UploadMoveTest, ARetryFindsAFileCopiedWholeBeforeAStop) {
  qiv::testing::TempDir root;
  const fs::path project = root.path() / "proj";
  root.write("proj/notes.txt", "uploaded");
  root.write("proj/b.txt", "another b");
  ASSERT_TRUE(upload_write_parts(root.path(), kId,
                                 Json::array({part("notes.txt", 0, "uploaded"), part("b.txt", 0, "b")})));
  auto moved = upload_move_into_project(root.path(), kId, project);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->at("added"), Json::array({"b 2.txt", "notes.txt"}));
  EXPECT_EQ(moved->at("as"), Json({{"b.txt", "b 2.txt"}, {"notes.txt", "notes.txt"}}));
  EXPECT_FALSE(fs::exists(project / "notes 2.txt"));
  EXPECT_EQ(slurp(project / "b.txt"), "another b");
}

TEST(UploadMoveTest, AMarkerIsAnsweredAgainAndStopsMoreParts) {
  qiv::testing::TempDir root;
  const fs::path project = root.path() / "proj";
  const std::string marker = R"({"added":["a.txt"],"as":{"a.txt":"a.txt"}})";
  root.write("uploads/" + kId + ".done", marker);
  auto moved = upload_move_into_project(root.path(), kId, project);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(print_json(*moved), marker);
  auto more = upload_write_parts(root.path(), kId, Json::array({part("b.txt", 0, "b")}));
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error(), "upload `a1-B2-c3` is a project already");

  root.write("uploads/" + kId + ".done", R"({"id":"x","name":"Site"})");
  auto finished = upload_move_into_project(root.path(), kId, project);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "upload `a1-B2-c3` is a project already");
}

// Runs one statement on the store's database from a second connection.
void run_sql(const fs::path& db, const char* sql) {
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(handle, 5000);
  EXPECT_EQ(sqlite3_exec(handle, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
  sqlite3_close(handle);
}

std::vector<std::string> project_names(const fs::path& db) {
  sqlite3* handle = nullptr;
  std::vector<std::string> names;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, "SELECT id || '|' || json_extract(json, '$.name') FROM projects ORDER BY 1", -1,
                               &st, nullptr),
            SQLITE_OK);
  while (sqlite3_step(st) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(handle);
  return names;
}

TEST(UploadFinishTest, TheUploadBecomesANewProjectUnderAFreeName) {
  qiv::testing::TempDir home;
  auto store = store::store_open(home.path() / "store");
  ASSERT_TRUE(store);
  const fs::path root = (*store)->root();
  const Project site = Project::make("Site", "");
  ASSERT_TRUE(store::store_project_put(**store, site));
  ASSERT_TRUE(upload_write_parts(root, kId, Json::array({part("index.html", 0, "<p>hi</p>")})));

  auto blank = upload_finish(root, **store, kId, "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "a project needs a name");

  auto finished = upload_finish(root, **store, kId, "  Site ");
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(finished->at("name"), "Site 2");
  const std::string id = finished->at("id").get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(slurp(root / "workspaces" / id / "index.html"), "<p>hi</p>");
  EXPECT_FALSE(fs::exists(root / "uploads" / kId));
  auto rows = project_names(root / "meta.db");
  EXPECT_NE(std::ranges::find(rows, id + "|Site 2"), rows.end());

  auto again = upload_finish(root, **store, kId, "Site");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "there is no upload `a1-B2-c3`; start it again");
}

TEST(UploadFinishTest, AStoreThatRefusesTheProjectGetsTheUploadBack) {
  qiv::testing::TempDir home;
  auto store = store::store_open(home.path() / "store");
  ASSERT_TRUE(store);
  const fs::path root = (*store)->root();
  ASSERT_TRUE(upload_write_parts(root, kId, Json::array({part("a.txt", 0, "kept")})));
  run_sql(root / "meta.db",
          "CREATE TRIGGER refuse BEFORE INSERT ON projects BEGIN SELECT RAISE(ABORT, 'no room'); END;");
  auto finished = upload_finish(root, **store, kId, "Site");
  ASSERT_FALSE(finished);
  EXPECT_EQ(slurp(root / "uploads" / kId / "a.txt"), "kept");
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(root / "workspaces", ec));
}

TEST(UploadFinishTest, AMarkerOfAMoveIsNoFinish) {
  qiv::testing::TempDir home;
  auto store = store::store_open(home.path() / "store");
  ASSERT_TRUE(store);
  const fs::path root = (*store)->root();
  std::ofstream(fs::create_directories(root / "uploads" / kId) ? root / "uploads" / (kId + ".done") : root / "x")
      << R"({"added":[],"as":{}})";
  auto finished = upload_finish(root, **store, kId, "Site");
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "upload `a1-B2-c3` went into a project already");
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A part streamed in pieces lands as a part of a call would, and one cut
// off at any byte leaves the file as it was before it: a new file gone, a
// growing one back at the part's offset, so that the same part sent again
// is taken.
TEST(UploadPartWriterTest, APartCutOffAnywhereLeavesNothingOfItself) {
  const std::string head = "0123456789";
  const std::string tail = "abcdefghij";
  for (std::size_t cut = 0; cut < tail.size(); ++cut) {
    qiv::testing::TempDir root;
    const fs::path file = root.path() / "uploads" / kId / "f.bin";
    {
      auto first = UploadPartWriter::open(root.path(), kId, "f.bin", 0, head.size());
      ASSERT_TRUE(first) << first.error();
      ASSERT_TRUE(first->write(bytes_of(head).first(cut)));
    }
    EXPECT_FALSE(fs::exists(file)) << "a first part cut after " << cut << " bytes";

    ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("f.bin", 0, head)})));
    {
      auto second = UploadPartWriter::open(root.path(), kId, "f.bin", head.size(), tail.size());
      ASSERT_TRUE(second) << second.error();
      ASSERT_TRUE(second->write(bytes_of(tail).first(cut)));
      auto finished = second->finish();
      ASSERT_FALSE(finished);
      EXPECT_EQ(finished.error(),
                "`f.bin` was to have 10 bytes here and " + std::to_string(cut) + " came");
    }
    EXPECT_EQ(slurp(file), head) << "a later part cut after " << cut << " bytes";

    auto again = UploadPartWriter::open(root.path(), kId, "f.bin", head.size(), tail.size());
    ASSERT_TRUE(again) << again.error();
    ASSERT_TRUE(again->write(bytes_of(tail).first(cut)));
    ASSERT_TRUE(again->write(bytes_of(tail).subspan(cut)));
    auto finished = again->finish();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, Json({{"written", 10}}));
    EXPECT_EQ(slurp(file), head + tail);
  }
}

TEST(UploadPartWriterTest, PlacesLengthsAndHeldBytesAreChecked) {
  qiv::testing::TempDir root;
  const fs::path file = root.path() / "uploads" / kId / "f.bin";
  ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("f.bin", 0, "0123456789")})));
  struct Case {
    const char* what;
    std::uint64_t offset;
    std::string sent;
    std::uint64_t length;
    std::string error;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"a gap", 12, "x", 1, "`f.bin` has 10 bytes here, not 12; send it again from the start"},
      {"more than its length", 10, "abc", 2, "`f.bin` was to have 2 bytes here, and more came"},
      {"other bytes where it would be skipped", 5, "5678X", 5,
       "`f.bin` holds other bytes at 5; send it again from the start"},
      {"the part already there", 5, "56789", 5, ""},
      {"a part past a call's limit", 10, "", kUploadCallBytes + 1, "a call carries at most 8388608 bytes"},
  };
  for (const auto& c : cases) {
    auto result = [&]() -> UploadResult {
      auto writer = QIV_TRY(UploadPartWriter::open(root.path(), kId, "f.bin", c.offset, c.length));
      QIV_TRY(writer.write(bytes_of(c.sent)));
      return writer.finish();
    }();
    if (c.error.empty()) {
      EXPECT_TRUE(result) << c.what << ": " << result.error();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), c.error) << c.what;
    }
    EXPECT_EQ(slurp(file), "0123456789") << c.what;
  }
  for (const std::string_view path : {"   ", "../x"}) {
    EXPECT_FALSE(UploadPartWriter::open(root.path(), kId, path, 0, 1)) << path;
  }
  EXPECT_FALSE(UploadPartWriter::open(root.path(), "bad_id!!", "f.bin", 0, 1));
}

// A part cut off, or still being written, keeps the upload from a move and
// from a finish, each naming its file and offset; once it arrives whole both
// may go, and no record of it is left. A cancel drops the record with the
// upload.
TEST(UploadUnfinishedPartTest, KeepsTheUploadFromAMoveAndAFinishUntilItArrivesWhole) {
  qiv::testing::TempDir home;
  auto store = store::store_open(home.path() / "store");
  ASSERT_TRUE(store);
  const fs::path root = (*store)->root();
  const std::string head = "0123456789";
  ASSERT_TRUE(upload_write_parts(root, kId, Json::array({part("f.bin", 0, head)})));
  {
    auto cut = UploadPartWriter::open(root, kId, "f.bin", head.size(), 5);
    ASSERT_TRUE(cut) << cut.error();
    ASSERT_TRUE(cut->write(bytes_of("ab")));
  }
  const std::string lacks = "`f.bin` lacks bytes 10 to 14, which did not arrive whole; send that part again";
  auto moved = upload_move_into_project(root, kId, root / "proj");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "the upload is not added: " + lacks);
  EXPECT_FALSE(fs::exists(root / "proj" / "f.bin"));
  auto finished = upload_finish(root, **store, kId, "Site");
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "the upload is not made a project: " + lacks);
  EXPECT_EQ(slurp(root / "uploads" / kId / "f.bin"), head);

  auto again = UploadPartWriter::open(root, kId, "f.bin", head.size(), 5);
  ASSERT_TRUE(again) << again.error();
  moved = upload_move_into_project(root, kId, root / "proj");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(),
            "the upload is not added: `f.bin` is still being written from byte 10; wait until that part has arrived");
  ASSERT_TRUE(again->write(bytes_of("abcde")));
  ASSERT_TRUE(again->finish());
  auto made = upload_finish(root, **store, kId, "Site");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(slurp(root / "workspaces" / made->at("id").get<std::string>() / "f.bin"), head + "abcde");
  EXPECT_FALSE(fs::exists(root / "uploads" / (kId + ".parts")));

  const std::string other = "b1-B2-c3";
  ASSERT_TRUE(UploadPartWriter::open(root, other, "g.bin", 0, 5));
  ASSERT_TRUE(upload_remove(root, other));
  EXPECT_FALSE(fs::exists(root / "uploads" / (other + ".parts")));
}

// A kill after a part's last byte and before its record went leaves the part
// whole on disk: sent again it is skipped as one already there, and that
// settles it, so the upload is added.
TEST(UploadUnfinishedPartTest, APartWholeOnDiskSentAgainSettlesItsRecord) {
  qiv::testing::TempDir home;
  const fs::path root = home.path();
  const std::string head = "0123456789";
  ASSERT_TRUE(upload_write_parts(root, kId, Json::array({part("f.bin", 0, head)})));
  {
    auto cut = UploadPartWriter::open(root, kId, "f.bin", head.size(), 5);
    ASSERT_TRUE(cut) << cut.error();
    ASSERT_TRUE(cut->write(bytes_of("ab")));
  }
  // What the killed part had written, all of it.
  {
    std::ofstream out(root / "uploads" / kId / "f.bin", std::ios::binary | std::ios::app);
    out << "abcde";
  }
  auto again = upload_write_parts(root, kId, Json::array({part("f.bin", head.size(), "abcde")}));
  ASSERT_TRUE(again) << again.error();
  auto moved = upload_move_into_project(root, kId, root / "proj");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(slurp(root / "proj" / "f.bin"), head + "abcde");
  EXPECT_FALSE(fs::exists(root / "uploads" / (kId + ".parts")));
}

// A part sent while the upload is moved into a project, after the move
// found every part whole and before it planned and moved its entries (the
// checked hook runs between the two): refused in words, by a part in a call and by one
// streamed, so that the move answers files as they were checked and none is
// torn by a part written into it as it moves.
TEST(UploadUnfinishedPartTest, APartSentDuringTheMoveIsRefused) {
  qiv::testing::TempDir root;
  const fs::path project = root.path() / "proj";
  ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("a.txt", 0, "hello")})));
  const std::string closed = "upload `" + kId + "` is being moved into a project; no part is taken now";
  std::vector<std::string> answers;
  std::optional<UploadPartWriter> on_its_way;
  set_upload_checked_hook([&] {
    auto streamed = UploadPartWriter::open(root.path(), kId, "a.txt", 5, 3);
    answers.push_back(streamed ? "taken" : streamed.error().full_text());
    if (streamed) {
      (void)streamed->write(bytes_of("abc"));
      on_its_way.emplace(std::move(*streamed));
    }
    auto late = upload_write_parts(root.path(), kId, Json::array({part("late.txt", 0, "late")}));
    answers.push_back(late ? "taken" : late.error().full_text());
  });
  auto moved = upload_move_into_project(root.path(), kId, project);
  set_upload_checked_hook({});
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(answers, (std::vector<std::string>{closed, closed}));
  EXPECT_EQ(*moved, (Json{{"added", {"a.txt"}}, {"as", {{"a.txt", "a.txt"}}}}));
  EXPECT_EQ(slurp(project / "a.txt"), "hello");
  EXPECT_FALSE(fs::exists(project / "late.txt"));
  EXPECT_FALSE(on_its_way);
  // Once the move has ended, the upload is a project's: parts are refused
  // as they were before.
  auto after = upload_write_parts(root.path(), kId, Json::array({part("late.txt", 0, "late")}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "upload `" + kId + "` is a project already");
}

// A part whose folder cannot be made for want of room (a small file system
// of its own with every inode taken) is remembered as missing, where it was
// refused and the upload then added without it; a file in the way of the
// folder is the name's own fault and leaves nothing missing. The work runs
// in a child with a mount namespace of its own; where no file system can be
// mounted there (no privilege for it), the test is skipped.
TEST(UploadUnfinishedPartTest, APartWhoseFolderFindsNoRoomIsRemembered) {
  qiv::testing::TempDir root;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  constexpr int kCannotMount = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string said;
    const auto check = [&](bool ok, std::string_view what) {
      if (!ok) said += std::string(what) + "\n";
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=1m,nr_inodes=32") != 0) {
      ::_exit(kCannotMount);
    }
    check(upload_write_parts(root.path(), kId, Json::array({part("a.txt", 0, "a"), part("c/d.txt", 0, "d")}))
              .has_value(),
          "the first parts were refused");
    // Every inode left is taken, until the move.
    std::vector<fs::path> fill;
    for (int i = 0; i < 64; ++i) {
      const fs::path f = root.path() / ("fill" + std::to_string(i));
      const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      if (fd < 0) break;
      ::close(fd);
      fill.push_back(f);
    }
    auto no_room = upload_write_parts(root.path(), kId, Json::array({part("sub/b.bin", 0, "bb")}));
    check(!no_room, "a part whose folder found no room was taken");
    // A file where its folder must be.
    auto in_the_way = upload_write_parts(root.path(), kId, Json::array({part("a.txt/e.txt", 0, "e")}));
    check(!in_the_way, "a part under a file was taken");
    for (const fs::path& f : fill) ::unlink(f.c_str());
    auto moved = upload_move_into_project(root.path(), kId, root.path() / "proj");
    check(!moved && moved.error() ==
                        "the upload is not added: `sub/b.bin` lacks bytes 0 to 1, which did not arrive whole; send "
                        "that part again",
          "the move did not name the missing part: " + (moved ? moved->dump() : moved.error().full_text()));
    check(upload_write_parts(root.path(), kId, Json::array({part("sub/b.bin", 0, "bb")})).has_value(),
          "the part sent again was refused");
    moved = upload_move_into_project(root.path(), kId, root.path() / "proj");
    check(moved && (*moved)["added"] == Json::array({"a.txt", "c", "sub"}),
          "the whole upload was not added: " + (moved ? moved->dump() : moved.error().full_text()));
    check(slurp(root.path() / "proj" / "sub" / "b.bin") == "bb", "sub/b.bin did not arrive whole");
    (void)!::write(pipe_fds[1], said.data(), said.size());
    ::_exit(said.empty() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == kCannotMount) GTEST_SKIP() << "no file system can be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << said;
}

TEST(UploadRemoveTest, RemovesTheUploadAndAMissingOneIsNoError) {
  qiv::testing::TempDir root;
  ASSERT_TRUE(upload_write_parts(root.path(), kId, Json::array({part("a.txt", 0, "a")})));
  auto removed = upload_remove(root.path(), kId);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, Json::object());
  EXPECT_FALSE(fs::exists(root.path() / "uploads" / kId));
  auto again = upload_remove(root.path(), kId);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Json::object());
  EXPECT_FALSE(upload_remove(root.path(), "short"));
}

}  // namespace
}  // namespace qiv::ui
