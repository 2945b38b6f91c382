/*
 * Pins the exact JSON and error texts of the copy records, then their storage under a copy key.
 * The record tests feed JSON text through parse and from_value and compare the outcome as one
 * string, so a changed field order, default or message shows up as a text difference. The store
 * tests write through the store functions and inspect the rows through a separate SQLite
 * connection, which checks the stored form independently of the code that reads it back.
 */
#include "qiv/ui/places/copy/copy_records.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <string>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::ui {
namespace {

// Uses EXPECT and returns null JSON on a parse failure, because ASSERT cannot be used in a
// function that returns a value. The test goes on and the bad text is named in the output.
Json parse(std::string_view text) {
  auto parsed = parse_json(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : Json();
}

// Folds success and failure into one string, "ok " plus the JSON written back or "error " plus the
// message, so that one table can hold both kinds of case.
template <typename T>
std::string outcome(const std::expected<T, UiError>& read) {
  if (!read) return "error " + read.error().message;
  return "ok " + print_json(read->serialize());
}

// Every row of a kind as "id|scope|json", read past the store.
std::vector<std::string> rows(const std::filesystem::path& db, std::string_view kind) {
  sqlite3* handle = nullptr;
  std::vector<std::string> out;
  // A read-only open fails when the database is missing instead of creating an empty one, so a
  // wrong path cannot pass for a kind without rows.
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(handle, "SELECT id, scope, json FROM records WHERE kind = ?1 ORDER BY id", -1, &st,
                               nullptr),
            SQLITE_OK);
  // The length is passed because a string_view need not end in a null byte, and SQLITE_TRANSIENT
  // makes SQLite take its own copy of the text.
  sqlite3_bind_text(st, 1, kind.data(), static_cast<int>(kind.size()), SQLITE_TRANSIENT);
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string row;
    for (int c = 0; c < 3; ++c) row += (c ? "|" : "") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
    out.push_back(std::move(row));
  }
  // The statement has to be finalized first: sqlite3_close refuses to close a connection that
  // still has one open.
  sqlite3_finalize(st);
  sqlite3_close(handle);
  return out;
}

// `expected` is the text of outcome() in the record tests and the plain decimal epoch in the epoch
// test.
struct ReadCase {
  const char* json;
  const char* expected;
};

TEST(CopyRecords, ManifestReadsAndWritesInPathOrder) {
  // The rows cover path order, defaults for missing fields, an ignored unknown key, and records
  // given as arrays, where position picks the field: [1,2,"s"] is size 1, mode 2, digest "s" and
  // no link. The limits of mode lie on both sides of 32 bits: 4294967295 reads and 4294967296 is
  // an error. A size of 1.0 is refused although its value is whole.
  const ReadCase cases[] = {
      {R"({"entries":{"b":{"size":1,"mode":420,"sha256":"x","link":null},"a":{}}})",
       R"(ok {"entries":{"a":{"size":0,"mode":0,"sha256":"","link":null},"b":{"size":1,"mode":420,"sha256":"x","link":null}}})"},
      {R"({"entries":{"a":{},"B":{},"a/b":{}}})",
       R"(ok {"entries":{"B":{"size":0,"mode":0,"sha256":"","link":null},"a":{"size":0,"mode":0,"sha256":"","link":null},"a/b":{"size":0,"mode":0,"sha256":"","link":null}}})"},
      {R"({})", R"(ok {"entries":{}})"},
      {R"({"entries":{"l":{"link":"t","sha256":"d"}},"other":1})",
       R"(ok {"entries":{"l":{"size":0,"mode":0,"sha256":"d","link":"t"}}})"},
      {R"([{"x":[1,2,"s"]}])", R"(ok {"entries":{"x":{"size":1,"mode":2,"sha256":"s","link":null}}})"},
      {R"({"entries":{"x":{"mode":4294967295}}})",
       R"(ok {"entries":{"x":{"size":0,"mode":4294967295,"sha256":"","link":null}}})"},
      {R"({"entries":{"x":{"mode":4294967296}}})", "error invalid value: integer `4294967296`, expected u32"},
      {R"({"entries":{"x":{"size":-1}}})", "error invalid value: integer `-1`, expected u64"},
      {R"({"entries":{"x":{"size":1.0}}})", "error invalid type: floating point `1.0`, expected u64"},
      {R"({"entries":{"x":{"sha256":3}}})", "error invalid type: integer `3`, expected a string"},
      {R"({"entries":[]})", "error invalid type: sequence, expected a map"},
      {R"("text")", R"(error invalid type: string "text", expected struct Manifest)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(Manifest::from_value(parse(c.json))), c.expected) << c.json;
  }
}

TEST(CopyRecords, ChangesAndAppliedRequireEveryField) {
  // Unlike a manifest, these records have no defaults. When several fields are missing, the first
  // in declaration order is named, so {"bytes":1} complains about `changed`. An array must hold
  // exactly five elements: three are too few and six are too many, each with its own message.
  const ReadCase changes[] = {
      {R"({"changed":["a"],"added":[],"deleted":[],"modes":["m"],"bytes":7})",
       R"(ok {"changed":["a"],"added":[],"deleted":[],"modes":["m"],"bytes":7})"},
      {R"({"changed":[],"added":[],"deleted":[],"modes":[]})", "error missing field `bytes`"},
      {R"({"bytes":1})", "error missing field `changed`"},
      {R"({"changed":[],"added":[],"deleted":[],"modes":[],"bytes":-1})",
       "error invalid value: integer `-1`, expected u64"},
      {R"([[],[],[]])", "error invalid length 3, expected struct Changes with 5 elements"},
      {R"([[],[],[],[],0,1])", "error invalid length 6, expected fewer elements in array"},
      {R"({"changed":"a","added":[],"deleted":[],"modes":[],"bytes":0})",
       R"(error invalid type: string "a", expected a sequence)"},
  };
  for (const auto& c : changes) EXPECT_EQ(outcome(Changes::from_value(parse(c.json))), c.expected) << c.json;

  // Each refused item is a pair written as a two-element array, so ["p"] without a reason fails
  // the whole record.
  const ReadCase applied[] = {
      {R"({"written":["w"],"deleted":["d"],"refused":[["p","it is a folder here"]]})",
       R"(ok {"written":["w"],"deleted":["d"],"refused":[["p","it is a folder here"]]})"},
      {R"({"written":[],"deleted":[],"refused":[["p"]]})", "error invalid length 1, expected a tuple of size 2"},
      {R"({"written":[],"refused":[]})", "error missing field `deleted`"},
      {R"([[],[]])", "error invalid length 2, expected struct Applied with 3 elements"},
      {R"(7)", "error invalid type: integer `7`, expected struct Applied"},
  };
  for (const auto& c : applied) EXPECT_EQ(outcome(Applied::from_value(parse(c.json))), c.expected) << c.json;
}

TEST(CopyRecords, MergePathsTakesTheSourceOrRemoves) {
  // Modes are decimal here: 420 is 0644 and 292 is 0444.
  Manifest target;
  target.entries["keep"] = Entry{1, 420, "k", std::nullopt};
  target.entries["gone"] = Entry{2, 420, "g", std::nullopt};
  target.entries["old"] = Entry{3, 420, "o", std::nullopt};
  Manifest source;
  source.entries["old"] = Entry{0, 0, "l", "target"};
  source.entries["new"] = Entry{4, 292, "n", std::nullopt};
  // One path for each situation: "old" turns from a file into a link, "new" is inserted and then
  // assigned again by its repeat, "gone" is erased because the source lacks it, and "neither" is
  // unknown to both sides. "keep" is not listed and must stay.
  const std::vector<std::string> paths = {"old", "new", "gone", "neither", "new"};
  target.merge_paths(source, paths);
  EXPECT_EQ(print_json(target.serialize()),
            R"({"entries":{"keep":{"size":1,"mode":420,"sha256":"k","link":null},)"
            R"("new":{"size":4,"mode":292,"sha256":"n","link":null},)"
            R"("old":{"size":0,"mode":0,"sha256":"l","link":"target"}}})");
}

// Gives each test a fresh store in its own folder. store_ is declared after dir_, so it is
// released before the folder object is destroyed.
class CopyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }
  std::filesystem::path db() const { return dir_ / "meta.db"; }
  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

// A new key needs no setup step: both reads succeed with an empty value instead of reporting a
// missing record.
TEST_F(CopyStore, AKeyWithoutRecordsReadsEmptyAndZero) {
  EXPECT_EQ(outcome(store_get_copy_manifest(*store_, "p:place")), R"(ok {"entries":{}})");
  auto epoch = store_get_copy_epoch(*store_, "p:place");
  ASSERT_TRUE(epoch);
  EXPECT_EQ(*epoch, 0u);
}

TEST_F(CopyStore, ManifestRowIsFiledUnderTheKeyAndReadBack) {
  Manifest manifest;
  // "b" goes in before "a", yet the row below lists "a" first, because the map orders by path and
  // not by insertion.
  manifest.entries["b"] = Entry{1, 420, "x", std::nullopt};
  manifest.entries["a"] = Entry{0, 0, "y", "b"};
  ASSERT_TRUE(store_put_copy_manifest(manifest, *store_, "p:place"));
  EXPECT_EQ(rows(db(), "copy_manifest"),
            std::vector<std::string>{R"(p:place|p:place|{"entries":{"a":{"size":0,"mode":0,"sha256":"y","link":"b"},)"
                                     R"("b":{"size":1,"mode":420,"sha256":"x","link":null}}})"});
  auto back = store_get_copy_manifest(*store_, "p:place");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, manifest);

  // A stored value that does not read is the reader's error, and stays.
  ASSERT_TRUE(store::store_record_put(*store_, kCopyManifestKind, "bad", "bad", Json("x")));
  EXPECT_EQ(outcome(store_get_copy_manifest(*store_, "bad")),
            R"(error invalid type: string "x", expected struct Manifest)");
  // Two rows, the good one and the bad one: the failed read neither removed nor replaced the
  // record.
  EXPECT_EQ(rows(db(), "copy_manifest").size(), 2u);
}

TEST_F(CopyStore, StoredEpochsThatAreNotWholeNonNegativeNumbersReadZero) {
  // The last case is the largest 64-bit value and must survive exactly, while the number one above
  // it no longer fits and reads 0. [7] checks a record that is not an object, and 7.0 a float with
  // a whole value.
  const ReadCase cases[] = {
      {R"({"epoch":7})", "7"},         {R"({"epoch":"7"})", "0"}, {R"({"epoch":-3})", "0"},
      {R"({"epoch":2.5})", "0"},       {R"({"epoch":7.0})", "0"}, {R"({"epoch":18446744073709551616})", "0"},
      {R"({"other":1})", "0"},         {R"([7])", "0"},
      {R"({"epoch":18446744073709551615})", "18446744073709551615"},
  };
  for (const auto& c : cases) {
    // Every case writes to the same key, so each put replaces the one before it.
    ASSERT_TRUE(store::store_record_put(*store_, kCopyEpochKind, "k", "k", parse(c.json)));
    auto epoch = store_get_copy_epoch(*store_, "k");
    ASSERT_TRUE(epoch) << c.json;
    EXPECT_EQ(std::to_string(*epoch), c.expected) << c.json;
  }
}

TEST_F(CopyStore, BumpWritesTheGivenEpochPlusOneAndStopsAtTheTop) {
  ASSERT_TRUE(store::store_record_put(*store_, kCopyEpochKind, "k", "k", parse(R"({"epoch":40})")));
  // Gives 4 and not 41, so the number comes from the argument alone. A caller that passes an
  // outdated epoch would move the stored one backwards.
  ASSERT_TRUE(store_bump_copy_epoch(*store_, "k", 3));  // the stored value is not read
  EXPECT_EQ(rows(db(), "copy_epoch"), std::vector<std::string>{R"(k|k|{"epoch":4})"});
  // At the top value the put still succeeds and writes the same number; a wrap would show as 0 in
  // the row.
  ASSERT_TRUE(store_bump_copy_epoch(*store_, "k", std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(rows(db(), "copy_epoch"), std::vector<std::string>{R"(k|k|{"epoch":18446744073709551615})"});
}

}  // namespace
}  // namespace qiv::ui
