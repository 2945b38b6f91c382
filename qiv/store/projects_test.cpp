/*
 * Tests the project, artifact and checkpoint calls against a real store in a temporary folder.
 * Records are built by small helpers with fixed times and written through the store's own calls. A
 * RawDb on the same database file then looks at the columns, or plants rows the calls would not
 * write: duplicate names, texts that do not read, rewrites made outside the store. Listings are
 * compared as lists of ids, so an expectation shows the order as well as the content.
 */
#include "qiv/store/projects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "qiv/store/test_support.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using qiv::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::RawDb;

// One fixed minute in which the second sets the age: at(3) is 2025-03-04T05:06:03Z and newer than
// at(2). The nanosecond serves the test of fractions.
Timestamp at(unsigned second, std::uint32_t nanosecond = 0) {
  return Timestamp::from_civil(2025, 3, 4, 5, 6, second, nanosecond);
}

// Without a parent the project is top-level and falls under the name rule. Projects left at the
// default time tie in newest-first order, so tests that check the order pass their own times.
Project project(const std::string& id, const std::string& name, std::optional<std::string> parent = std::nullopt,
                Timestamp created = at(0)) {
  Project p;
  p.id = id;
  p.name = name;
  p.parent = std::move(parent);
  p.created_at = created;
  return p;
}

// Size and provenance are filler; the tests vary the id, name, time and kind.
Artifact artifact(const std::string& id, const std::string& name, Timestamp created,
                  ArtifactKind kind = artifact_kind::Text{}) {
  Artifact a;
  a.id = id;
  a.name = name;
  a.kind = std::move(kind);
  a.size = 3;
  a.created_at = created;
  a.provenance = provenance::Ingested{"in/" + name};
  return a;
}

class ProjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store_open(tmp_ / "root");
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
  }

  // Opens meta.db directly, past the store's calls. This shows what a row really holds and allows
  // rows that store_project_put would refuse.
  RawDb raw() { return RawDb(tmp_ / "root/meta.db"); }

  // A failed listing is recorded as a test failure and then counts as empty, so the caller's
  // comparison still runs without reading a value that is not there.
  static std::vector<std::string> ids(const std::expected<std::vector<Project>, StoreError>& list) {
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> out;
    if (list) {
      for (const auto& p : *list) out.push_back(p.id);
    }
    return out;
  }

  static std::vector<std::string> ids(const std::expected<std::vector<Artifact>, StoreError>& list) {
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> out;
    if (list) {
      for (const auto& a : *list) out.push_back(a.id);
    }
    return out;
  }

  // Declared before store_ and so destroyed after it: the fixture's hold on the store ends before
  // the folder goes.
  TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(ProjectsTest, TopLevelNamesAreUnique) {
  struct Step {
    const char* name;
    Project put;
    // False means refused with ProjectNameConflict, and the row, if there is one, stays as it was.
    bool written;
  };
  // Applied in order; each step sees the rows the earlier ones left.
  const std::vector<Step> steps = {
      {"first top-level", project("a", "Alpha"), true},
      {"other letter case", project("b", "alpha"), true},
      {"same name, other id", project("c", "Alpha"), false},
      {"child named like a top-level", project("d", "Alpha", "a"), true},
      {"unchanged re-save", project("a", "Alpha"), true},
      {"move a top-level under a parent", project("b", "alpha", "a"), true},
      {"move a child to the top while the name is taken", project("d", "Alpha"), false},
      {"rename into a free name", project("d", "Delta"), true},
  };
  for (const auto& step : steps) {
    auto put = store_project_put(*store_, step.put);
    if (step.written) {
      EXPECT_TRUE(put) << step.name << ": " << put.error().message;
    } else {
      ASSERT_FALSE(put) << step.name;
      EXPECT_EQ(put.error().kind, StoreErrorKind::ProjectNameConflict) << step.name;
      EXPECT_EQ(put.error().message, "a project with that name already exists") << step.name;
    }
  }
  // The end state shows that refusals wrote nothing: "c" has no row, and "d" went from child
  // "Alpha" to top-level "Delta" without ever standing at the top as a second "Alpha".
  EXPECT_THAT(raw().rows("SELECT id, json_extract(json,'$.name'), json_extract(json,'$.parent') FROM projects "
                         "ORDER BY id"),
              ElementsAre("a|Alpha|NULL", "b|alpha|a", "d|Delta|NULL"));
}

TEST_F(ProjectsTest, AnUnchangedReSaveSucceedsBesideADuplicateName) {
  ASSERT_TRUE(store_project_put(*store_, project("a", "Alpha")));
  // Rows written before the rule held may share a top-level name.
  raw().exec(
      R"(INSERT INTO projects VALUES('x','2025-01-01T00:00:00Z','{"id":"x","name":"Alpha","created_at":"2025-01-01T00:00:00Z"}'))");
  // "x" now holds the name at the top as well, so the test for other holders fails. The put passes
  // because the stored row of "a" already has this name and no parent.
  EXPECT_TRUE(store_project_put(*store_, project("a", "Alpha")));
  auto x_again = store_project_put(*store_, project("x", "Alpha", std::nullopt, at(9)));
  EXPECT_TRUE(x_again) << "x's own row holds the name too";
  // "y" has no row of its own to lean on and two others hold the name, so the rule refuses it.
  EXPECT_FALSE(store_project_put(*store_, project("y", "Alpha")));
}

TEST_F(ProjectsTest, GetListAndFailures) {
  Project with_workspace = project("w", "Work", std::nullopt, at(2));
  with_workspace.workspace = "/home/me/work";
  with_workspace.target = "ship it";
  ASSERT_TRUE(store_project_put(*store_, project("a", "Alpha", std::nullopt, at(1))));
  ASSERT_TRUE(store_project_put(*store_, with_workspace));
  ASSERT_TRUE(store_project_put(*store_, project("c", "Child", "a", at(3))));

  auto got = store_project_get(*store_, "w");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->workspace, std::optional<std::string>("/home/me/work"));
  EXPECT_EQ((*got)->target, "ship it");
  // A missing id is a successful read that holds none, not an error, hence the look inside the
  // expected value.
  EXPECT_FALSE(store_project_get(*store_, "nope")->has_value());
  EXPECT_THAT(ids(store_project_list(*store_)), ElementsAre("c", "w", "a"));
  // The column carries the record's own creation time, at(2), and not the time of the put.
  EXPECT_EQ(raw().scalar("SELECT created_at FROM projects WHERE id='w'"), "2025-03-04T05:06:02Z");

  // This text is valid JSON but not a whole Project. One such row makes the entire list fail, and
  // a get of its id fails in the same way.
  raw().exec(R"(INSERT INTO projects VALUES('bad','2025-03-04T05:06:04Z','{"id":"bad"}'))");
  auto list = store_project_list(*store_);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind, StoreErrorKind::Json);
  auto bad = store_project_get(*store_, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, StoreErrorKind::Json);

  // A refused put whose own stored row no longer reads reports that first.
  raw().exec(R"(INSERT INTO projects VALUES('broken','2025-03-04T05:06:05Z','{"id":"broken","name":"Work"}'))");
  // "Alpha" belongs to "a", and the stored row of "broken" is named "Work", so the put is refused.
  // Reading that stored row then fails, and its Json error is returned in place of
  // ProjectNameConflict.
  auto refused = store_project_put(*store_, project("broken", "Alpha"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreErrorKind::Json);
}

// A project is read as its row stands at each read: a row another
// connection rewrote reads as rewritten, the earlier text written back reads
// as before, and a row that no longer reads fails each time it is read.
TEST_F(ProjectsTest, AProjectReadsAsItsRowStandsAtEachRead) {
  Project work = project("w", "Work", std::nullopt, at(2));
  ASSERT_TRUE(store_project_put(*store_, work));
  // The text exactly as the store wrote it, kept so that it can be put back byte for byte later.
  const std::string first_text = raw().scalar("SELECT json FROM projects WHERE id='w'");
  work.name = "Play";
  work.workspace = "/home/me/play";
  std::string second_text;
  ASSERT_TRUE(work.write_json(second_text));
  // Folds the outcomes into one string: the name and folder, "none" for a missing row, or the
  // error. A single comparison then covers whichever came.
  auto name_and_folder = [&] {
    auto got = store_project_get(*store_, "w");
    if (!got) return "error: " + got.error().message;
    if (!*got) return std::string("none");
    return (*got)->name + " " + (*got)->workspace.value_or("-");
  };
  EXPECT_EQ(name_and_folder(), "Work -");
  // The row goes from the first text to the second, back to the first and to the second again.
  // Decoded projects are shared between reads, so returning to a text seen before must give that
  // text's project and not the latest one decoded.
  for (const auto& [text, want] : {std::pair{second_text, "Play /home/me/play"}, std::pair{first_text, "Work -"},
                                   std::pair{second_text, "Play /home/me/play"}}) {
    // Written through the raw connection, so no call of the store takes part in the change; the
    // next get can learn of it only from the row.
    raw().exec("UPDATE projects SET json='" + text + "' WHERE id='w'");
    EXPECT_EQ(name_and_folder(), want) << text;
  }
  raw().exec(R"(UPDATE projects SET json='{"id":"w"}' WHERE id='w')");
  // Read twice because the failed decoding is kept in the decoded row as well: the second read
  // must report the error again.
  for (int read = 0; read < 2; ++read) {
    auto got = store_project_get(*store_, "w");
    ASSERT_FALSE(got) << read;
    EXPECT_EQ(got.error().kind, StoreErrorKind::Json);
  }
  raw().exec("DELETE FROM projects WHERE id='w'");
  // The project was decoded several times by now, but the select finds no row, and that alone
  // decides the answer.
  EXPECT_EQ(name_and_folder(), "none");
}

TEST_F(ProjectsTest, FindByNameOrIdPrefixTakesTheNewestMatch) {
  ASSERT_TRUE(store_project_put(*store_, project("0aa1-old", "Research", std::nullopt, at(1))));
  ASSERT_TRUE(store_project_put(*store_, project("0bb2-mid", "0aa", std::nullopt, at(2))));
  ASSERT_TRUE(store_project_put(*store_, project("0cc3-new", "Notes", std::nullopt, at(3))));
  ASSERT_TRUE(store_project_put(*store_, project("0dd4-child", "Research", "0cc3-new", at(4))));

  // `found` is the id of the one project expected, or none when nothing matches.
  struct Case {
    std::string text;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"", "0dd4-child"},                                   // every id begins with the empty text
      {"Notes", "0cc3-new"},      {"notes", std::nullopt},  // names match exactly
      {"Research", "0dd4-child"},                           // the newer of the child and the top-level
      {"0aa", "0bb2-mid"},                                  // a newer name match beats an older id prefix
      {"0aa1", "0aa1-old"},       {"0bb", "0bb2-mid"},     {"0cc3-new", "0cc3-new"},
      {"_", std::nullopt},        {"%", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = store_project_find(*store_, c.text);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got ? std::optional<std::string>((*got)->id) : std::nullopt, c.found) << "text " << c.text;
  }
}

// A start looks for the person's own project by its name among thousands:
// it reads the rows of that name or id and no other, and a row elsewhere
// that is not JSON does not stop it.
TEST_F(ProjectsTest, FindingByNameOrIdReadsOnlyTheRowsThatMatch) {
  // Makes 3000 projects, "0000-id" to "2999-id", all with one creation time. They are inserted by
  // a single statement of SQL, without a put for each.
  raw().exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)\n"
             "INSERT INTO projects(id, created_at, json) SELECT printf('%04d-id', i), '2025-03-04T05:06:07Z', "
             "json_object('id', printf('%04d-id', i), 'name', printf('Project %d', i), 'target', '', "
             "'created_at', '2025-03-04T05:06:07Z') FROM n;");
  // Matches "Personal" by the beginning of its id, while the two below match by name, so that one
  // search has to bring both kinds of match together in time order.
  ASSERT_TRUE(store_project_put(*store_, project("Personal-1", "Other", std::nullopt, at(1))));
  ASSERT_TRUE(store_project_put(*store_, project("e1", "Personal", std::nullopt, at(2))));
  ASSERT_TRUE(store_project_put(*store_, project("e2", "Personal", "e1", at(3))));
  // Neither its id nor a name fits any text searched for below, so the searches must succeed in
  // spite of it.
  raw().exec("INSERT INTO projects(id, created_at, json) VALUES('zz-damaged', '2025-03-04T05:06:07Z', 'not json')");
  // As at a start: nothing of the store in the cache.
  store_.reset();
  auto opened = store_open(tmp_ / "root");
  ASSERT_TRUE(opened) << opened.error().message;
  store_ = *opened;

  struct Case {
    std::string text;
    std::vector<std::string> named;  // newest first, or in id order where they were made at one time
  };
  // For "299" the range of ids runs from "299" up to "29:", as ":" is the byte after "9", and so
  // takes in 2990 to 2999. The project named "Project 299" is not among them, since a name has to
  // match whole.
  const std::vector<Case> cases = {
      {"Personal", {"e2", "e1", "Personal-1"}},
      {"Project 2999", {"2999-id"}},
      {"0042", {"0042-id"}},
      {"299", {"2990-id", "2991-id", "2992-id", "2993-id", "2994-id", "2995-id", "2996-id", "2997-id", "2998-id",
               "2999-id"}},
      {"Nobody", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::expected<std::vector<Project>, StoreError> named;
    const int pages = testing::pages_read(*store_, [&] { named = store_projects_named(*store_, c.text); });
    std::vector<std::string> got = ids(named);
    // These ten share one creation time, so newest-first leaves their order among themselves open;
    // sorting both settles the comparison.
    if (c.text == "299") std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.named);
    // A page or two of the index and of each row, where reading every row
    // read 91.
    EXPECT_LE(pages, 16) << "finding `" << c.text << "` read " << pages << " pages";
  }
  auto found = store_project_find(*store_, "Personal");
  ASSERT_TRUE(found && *found) << (found ? "none found" : found.error().message);
  EXPECT_EQ((*found)->id, "e2");
}

TEST_F(ProjectsTest, ArtifactsArePutListedAndFound) {
  // The ids and names overlap on purpose: "abc" begins one id and is the whole name of a newer
  // artifact, "a%c" holds a LIKE wildcard, and the one in "p2" must stay out of searches in "p1".
  ASSERT_TRUE(store_artifact_put(*store_, "p1", artifact("abc-old", "report.md", at(1))));
  ASSERT_TRUE(store_artifact_put(*store_, "p1", artifact("zz-new", "abc", at(2))));
  ASSERT_TRUE(store_artifact_put(*store_, "p1", artifact("a%c", "pct", at(0))));
  ASSERT_TRUE(store_artifact_put(*store_, "p2", artifact("abc-other", "elsewhere", at(9))));

  struct Case {
    std::string key;
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"abc", "zz-new"},  // a prefix of the old id and the name of the newer: the newer
      {"abc-old", "abc-old"}, {"abc-o", "abc-old"},        {"report.md", "abc-old"},
      {"", "zz-new"},                                       // matches everything: the newest
      {"a%", "a%c"},          {"a_c", std::nullopt},        // `_` stands for itself
      {"%", std::nullopt},    {"elsewhere", std::nullopt},  // another project's artifact
  };
  for (const auto& c : cases) {
    auto got = store_artifact_find(*store_, "p1", c.key);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got ? std::optional<std::string>((*got)->id) : std::nullopt, c.found) << "key " << c.key;
  }

  EXPECT_THAT(ids(store_artifact_list(*store_, "p1")), ElementsAre("zz-new", "abc-old", "a%c"));
  // A project without artifacts, even one never stored, gives an empty list and no error.
  EXPECT_THAT(ids(store_artifact_list(*store_, "p3")), IsEmpty());
  auto got = store_artifact_get(*store_, "p1", "abc-old");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name, "report.md");
  // The id exists under "p1" only: an artifact is looked up by project and id together.
  EXPECT_FALSE(store_artifact_get(*store_, "p2", "abc-old")->has_value());

  // A put with the same project and id replaces the artifact whole.
  ASSERT_TRUE(store_artifact_put(*store_, "p1", artifact("abc-old", "renamed.md", at(1))));
  EXPECT_EQ((*store_artifact_get(*store_, "p1", "abc-old"))->name, "renamed.md");
  // Three rows of "p1" and one of "p2": the second put of "abc-old" took the place of its row and
  // added none.
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM artifacts"), "4");
}

TEST_F(ProjectsTest, ArtifactRowsKeepKindTextAndUtcTimeText) {
  Timestamp offset = at(7);
  offset.hour = 7;
  offset.offset_hours = 2;  // 07:06:07+02:00 is 05:06:07Z
  struct Case {
    Artifact artifact;
    std::string kind_column;
    std::string created_column;
  };
  // The cases cover a named kind with a whole second, a kind of its own with a fraction of a
  // second, and a time with an offset that must reach the column in UTC.
  const std::vector<Case> cases = {
      {artifact("t", "t", at(5), artifact_kind::Image{}), "image", "2025-03-04T05:06:05Z"},
      {artifact("o", "o", at(5, 250000000), artifact_kind::Other{"diagram"}), "blob", "2025-03-04T05:06:05.25Z"},
      {artifact("z", "z", offset), "text", "2025-03-04T05:06:07Z"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_artifact_put(*store_, "p1", c.artifact));
    EXPECT_EQ(raw().scalar("SELECT kind || ' ' || created_at FROM artifacts WHERE id='" + c.artifact.id + "'"),
              c.kind_column + " " + c.created_column);
  }
  // The record keeps its real kind.
  EXPECT_EQ(raw().scalar("SELECT json_extract(json,'$.kind.other') FROM artifacts WHERE id='o'"), "diagram");
  // Read back through the store, the artifact has its own kind again: the record is decoded from
  // the JSON, and the "blob" in the column plays no part.
  auto other = store_artifact_get(*store_, "p1", "o");
  ASSERT_TRUE(other && *other);
  const auto* kind = std::get_if<artifact_kind::Other>(&(*other)->kind);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(kind->text, "diagram");

  // Newest first by the instant: within one second the fraction is newer
  // than the whole second, whatever the texts' own order.
  EXPECT_THAT(ids(store_artifact_list(*store_, "p1")), ElementsAre("z", "o", "t"));
}

TEST_F(ProjectsTest, OneCheckpointPerProject) {
  ASSERT_TRUE(store_put_checkpoint(*store_, "p1", Json{{"goal", "first"}}));
  ASSERT_TRUE(store_put_checkpoint(*store_, "p2", Json{{"goal", "other"}}));
  ASSERT_TRUE(store_put_checkpoint(*store_, "p1", Json{{"goal", "second"}, {"steps", 2}}));
  // Each project has one row. For "p1" it holds the later value, and the put for "p2" made in
  // between is untouched by the replacement.
  EXPECT_THAT(raw().rows("SELECT project_id, json FROM checkpoints ORDER BY project_id"),
              ElementsAre(R"(p1|{"goal":"second","steps":2})", R"(p2|{"goal":"other"})"));
}

}  // namespace
}  // namespace qiv::store
