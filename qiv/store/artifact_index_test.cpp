/*
 * Checks full-text search over stored artifacts, mostly through a store opened in a temporary
 * folder: artifacts go in by project, and queries come back as ranked hits confined to one
 * project. The later tests open the index folder directly to pin down its locking, permissions and
 * schema check. An open index holds a lock on its folder, so tests that open the same folder twice
 * depend on when the first handle is dropped. The last test holds that lock while a store opens,
 * and shows the store running with a null index.
 */
#include "qiv/store/artifact_index.hpp"

#include <sys/stat.h>
#include <xapian.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/log.hpp"
#include "qiv/store/store.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/temp_dir.hpp"

namespace qiv::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Members are destroyed in reverse order, so the fixture lets go of its store before its temporary
// folder goes away.
struct IndexFixture {
  qiv::testing::TempDir dir;
  std::shared_ptr<Store> store;

  IndexFixture() {
    auto opened = store_open(dir / "store");
    EXPECT_TRUE(opened.has_value());
    store = *opened;
    EXPECT_NE(store->index(), nullptr);
  }

  // Sorted artifact ids of the hits.
  std::vector<std::string> ids(std::string_view project, std::string_view query, std::uint64_t limit = 10) const {
    // Sorting takes ranking out of the comparison, while duplicates stay, so a test can still see
    // one artifact returned twice.
    std::vector<std::string> out;
    for (const auto& hit : store_search_artifacts(*store, project, query, limit)) out.push_back(hit.artifact_id);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(ArtifactIndex, QueryTable) {
  IndexFixture fx;
  // The capital in the id and in the kind "Report" below lets the table show that these fields
  // match by exact case, while words of the name and body match in any case.
  store_index_artifact(*fx.store, "p1", "A-1", "Build Notes.md", "text", "The OpenSSL build needs perl and make");
  store_index_artifact(*fx.store, "p1", "a2", "config.json", "json", R"({"port": 8080, "host": "local"})");
  store_index_artifact(*fx.store, "p1", "a3", "main.cpp", "source", "int main() { return build(); }");
  store_index_artifact(*fx.store, "p1", "a4", "summary", "Report", "quarterly figures");
  // Another project holds the same words; its documents never show.
  store_index_artifact(*fx.store, "p2", "b1", "Build Notes.md", "text", "openssl build perl make port notes");

  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Each row runs against p1 alone. For "openssl OR port", A-1 matches by its body and a2 by the
  // JSON key "port"; b1 holds both words but belongs to p2. A query made only of a negation finds
  // nothing, even though a2, a3 and a4 lack the word.
  const std::vector<Case> cases = {
      {"openssl", {"A-1"}},
      {"OPENSSL", {"A-1"}},
      {"OpenSsl", {"A-1"}},
      {"build", {"A-1", "a3"}},
      {"notes", {"A-1"}},  // a word of the name only
      {"name:notes", {"A-1"}},
      {"body:notes", {}},
      {"artifact_id:A-1", {"A-1"}},
      {"artifact_id:a-1", {}},
      {"artifact_id:a2", {"a2"}},
      {"kind:json", {"a2"}},
      {"kind:JSON", {}},
      {"kind:Report", {"a4"}},
      {"kind:report", {}},
      {"project_id:p1 openssl", {"A-1"}},
      {"openssl perl", {"A-1"}},
      {"openssl port", {}},  // both words are required
      {"openssl OR port", {"A-1", "a2"}},
      {"\"needs perl\"", {"A-1"}},
      {"\"perl needs\"", {}},
      {"NOT openssl", {}},
      {"build NOT openssl", {"a3"}},
      {"openssl AND (", {}},  // refused by the query language
      {"", {}},
      {"absent", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fx.ids("p1", c.query), c.want) << c.query;
  }
  // A project with no documents gives an empty result, not the hits of its neighbours.
  EXPECT_THAT(fx.ids("p3", "openssl"), IsEmpty());
}

TEST(ArtifactIndex, HitsCarryTheStoredFieldsAndTheLimitHolds) {
  IndexFixture fx;
  store_index_artifact(*fx.store, "p", "x1", "Report One", "text", "alpha");
  store_index_artifact(*fx.store, "p", "x2", "Report Two", "text", "alpha alpha");
  auto hits = store_search_artifacts(*fx.store, "p", "alpha", 10);
  // Stops the test here on a wrong count, since the lines below index both hits.
  ASSERT_EQ(hits.size(), 2U);
  EXPECT_EQ(hits[0].artifact_id, "x2");  // more occurrences rank first
  EXPECT_EQ(hits[0].name, "Report Two");
  EXPECT_EQ(hits[0].kind, "text");
  EXPECT_GT(hits[0].score, 0.0F);
  EXPECT_GE(hits[0].score, hits[1].score);

  EXPECT_EQ(store_search_artifacts(*fx.store, "p", "alpha", 1).size(), 1U);
  EXPECT_THAT(store_search_artifacts(*fx.store, "p", "alpha", 0), IsEmpty());
  // Four times this limit does not fit in 64 bits, so the size of the ranking window must not wrap
  // round to something small; both hits still come back.
  EXPECT_EQ(store_search_artifacts(*fx.store, "p", "alpha", std::numeric_limits<std::uint64_t>::max()).size(), 2U);
}

TEST(ArtifactIndex, AnArtifactIndexedTwiceComesBackTwice) {
  IndexFixture fx;
  // Adding does not replace an earlier document with the same id: each call leaves one of its own,
  // and search does not merge them.
  store_index_artifact(*fx.store, "p", "same", "twice.txt", "text", "repeated words");
  store_index_artifact(*fx.store, "p", "same", "twice.txt", "text", "repeated words");
  EXPECT_THAT(fx.ids("p", "repeated"), ElementsAre("same", "same"));
}

TEST(ArtifactIndex, OtherProjectsCanCrowdOutTheRankingWindow) {
  IndexFixture fx;
  // Four strong matches elsewhere fill the window of 4 × 1 documents.
  for (int i = 0; i < 4; ++i) {
    store_index_artifact(*fx.store, "other", "o" + std::to_string(i), "n", "text", "needle needle needle needle");
  }
  // One occurrence in a longer text ranks below the four short documents. With limit 1 the window
  // of 4 is full before this one is reached; with limit 2 the window is 8 and all five matches
  // fit.
  store_index_artifact(*fx.store, "p", "mine", "n", "text", "needle and a great deal of other text around it");
  EXPECT_THAT(fx.ids("p", "needle", 1), IsEmpty());
  EXPECT_THAT(fx.ids("p", "needle", 2), ElementsAre("mine"));
}

TEST(ArtifactIndex, OneWriterPerFolder) {
  qiv::testing::TempDir dir;
  auto first = store_index_open(dir / "index");
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = store_index_open(dir / "index");
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error(), HasSubstr("lock"));
  // Dropping the first handle releases the lock, so the same folder opens again.
  first->reset();
  EXPECT_TRUE(store_index_open(dir / "index").has_value());
}

TEST(ArtifactIndex, ItsFolderIsPrivateWhateverTheUmask) {
  // Under this mask a plain mkdir with mode 0777 would give 0755, readable by others. The mask
  // belongs to the whole process, so it is put back before the first assertion that could leave
  // the test.
  const mode_t old_mask = ::umask(022);
  qiv::testing::TempDir dir;
  auto index = store_index_open(dir / "store" / "index");
  ::umask(old_mask);
  ASSERT_TRUE(index.has_value()) << index.error();
  // Opening the index also creates the missing parent, which must be just as private.
  for (const auto& folder : {dir / "store", dir / "store" / "index"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
}

TEST(ArtifactIndex, AnIndexOfAnotherSchemaIsRefused) {
  qiv::testing::TempDir dir;
  {
    // The inner scope closes the index before it is opened again; otherwise the lock would refuse
    // the second opening.
    auto index = store_index_open(dir / "index");
    ASSERT_TRUE(index.has_value());
    ASSERT_TRUE(artifact_index_add(**index, "p", "a", "n", "text", "body").has_value());
  }
  ASSERT_TRUE(store_index_open(dir / "index").has_value());  // its own tag reads back

  {
    // Written with Xapian directly, so the database is valid but carries no schema tag of ours.
    // The scope closes it, leaving the schema as the only ground for refusal.
    Xapian::WritableDatabase foreign((dir / "foreign").string(), Xapian::DB_CREATE_OR_OPEN);
    foreign.add_document(Xapian::Document());
    foreign.commit();
  }
  auto refused = store_index_open(dir / "foreign");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error(), HasSubstr("has another schema"));
}

TEST(ArtifactIndex, AStoreWhoseIndexIsLockedWorksWithoutIt) {
  qiv::testing::TempDir dir;
  qiv::testing::TempDir home;
  // Must come before the store opens, because the message about the missing index is logged during
  // opening.
  ASSERT_TRUE(qiv::testing::redirect_log(home.path()));
  // Takes the lock on the very folder the store will use for its index.
  auto holder = store_index_open(dir / "store" / "index");
  ASSERT_TRUE(holder.has_value());

  auto store = store_open(dir / "store");
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ((*store)->index(), nullptr);
  store_index_artifact(**store, "p", "a", "n", "text", "findable");  // does nothing
  EXPECT_THAT(store_search_artifacts(**store, "p", "findable", 10), IsEmpty());
  log::flush();
  EXPECT_THAT(qiv::testing::read_file(home / "qiv.log"), HasSubstr("search index unavailable: "));

  // Searching through the lock's holder shows that the store's add wrote nothing to the index, not
  // merely that the store could not read it.
  auto direct = artifact_index_search(**holder, "p", "findable", 10);
  ASSERT_TRUE(direct.has_value());
  EXPECT_THAT(*direct, IsEmpty());
}

}  // namespace
}  // namespace qiv::store
