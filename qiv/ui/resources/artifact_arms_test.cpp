/*
 * Tests the artifact listing and slices against a real store, with artifacts made by keeping
 * versions of files in a temporary folder. Each test writes a file, keeps it for a project, and
 * then reads it back through the resource operations. Together they cover the listing's order,
 * lookup across projects, the clamping of offset and length, and the choice between text and hex.
 */
#include "qiv/ui/resources/artifact_arms.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "qiv/core/timestamp.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/resources/file_versions.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

namespace fs = std::filesystem;
using K = ResourceOperationKind;

class ArtifactArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(false);
    folder = dir.path() / "notes";
    fs::create_directories(folder);
  }

  // Keeps the file's text as a version and answers the version's id.
  std::string keep(const std::string& path, const std::string& text) {
    // Binary mode keeps the bytes exactly as given, which the size and hex checks depend on.
    std::ofstream(folder / path, std::ios::binary) << text;
    auto kept = keep_file_version(*store, project.id, folder, path);
    EXPECT_TRUE(kept && *kept) << (kept ? "no file" : kept.error().full_text());
    // A failure is recorded but does not stop the test; the empty id returned then makes the later
    // lookup fail as well.
    return kept && *kept ? **kept : std::string();
  }

  // A null input leaves out offset, length and hex, so the defaults apply.
  CallResult slice(const std::string& id, Json input = nullptr) {
    return run(ref(ResourceKind::artifact, id), K::artifact, std::move(input));
  }

  fs::path folder;
};

TEST_F(ArtifactArmsTest, ListsTheKeptVersionsNewestFirstEachWithItsOwnReference) {
  EXPECT_EQ(outcome(run(ref(ResourceKind::artifact), K::artifacts)), "ok []");
  // The same path is kept three times with different text, giving three artifacts with their own
  // ids instead of one that is overwritten.
  const std::string first = keep("a.md", "one\n");
  const std::string second = keep("a.md", "two\n");
  const std::string third = keep("a.md", "three\n");
  auto listed = run(ref(ResourceKind::artifact), K::artifacts);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["id"], third);
  EXPECT_EQ((*listed)[1]["id"], second);
  EXPECT_EQ((*listed)[2]["id"], first);
  EXPECT_EQ((*listed)[1]["path"], "a.md");
  // "two" and its newline make 4 bytes.
  EXPECT_EQ((*listed)[1]["size"], 4);
  // The listing was asked for without an id, so the id in this reference must come from the entry
  // itself.
  EXPECT_EQ((*listed)[1]["ref"]["id"], second);
  EXPECT_EQ((*listed)[1]["ref"]["kind"], "artifact");
  // Each is dated by when it was kept.
  for (const Json& entry : *listed) {
    auto stored = store::store_artifact_get(*store, project.id, entry["id"].get<std::string>());
    ASSERT_TRUE(stored && *stored);
    // The listed time is compared with the stored record, read back by id, rather than with the
    // clock.
    EXPECT_EQ(entry["created_at"], timestamp_to_json((*stored)->created_at).value());
  }
}

// A helper agent keeps what it made in its own project, made from this one:
// the artifact is read from there once the agent is one of this project's.
TEST_F(ArtifactArmsTest, AHelperAgentsArtifactIsReadFromItsOwnProject) {
  // Made as a project of its own first: not yet one of this project's.
  Project other = Project::make("elsewhere", "");
  ASSERT_TRUE(store::store_project_put(*store, other));
  std::ofstream(folder / "made.md", std::ios::binary) << "made elsewhere";
  auto elsewhere = keep_file_version(*store, other.id, folder, "made.md");
  ASSERT_TRUE(elsewhere && *elsewhere);
  // The artifact exists in the store, yet its project is not tied to this one, so the answer is
  // the same as for an id that does not exist.
  EXPECT_EQ(outcome(slice(**elsewhere)), "artifact not found") << "no agent of the project works there";

  // From here on the project searched belongs to an agent of this project, which is the only
  // difference that makes the lookup succeed.
  const std::string helper = helper_agent();
  std::ofstream(folder / "made.md", std::ios::binary) << "made by the helper";
  auto kept = keep_file_version(*store, helper, folder, "made.md");
  ASSERT_TRUE(kept && *kept);
  auto read = slice(**kept);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["text"], "made by the helper");
  EXPECT_EQ((*read)["artifact"]["id"], **kept);
}

TEST_F(ArtifactArmsTest, ReadsASliceAsTextOrHexWithinItsBounds) {
  const std::string id = keep("b.md", "hello world");
  // The length is passed explicitly because the bytes include a zero, at which a plain C string
  // would end.
  const std::string binary = keep("c.bin", std::string("\xff\x00\x01", 3));
  struct Case {
    std::string what;
    std::string id;
    Json input;
    Json offset, length, text, hex;
  };
  // An offset of 99 in an 11-byte artifact stops at 11 and gives length 0 with empty text, not
  // null, since an empty slice is valid UTF-8. Asking for hex adds it beside the text, while the
  // bytes ff 00 01 are not UTF-8 and come as hex alone.
  const std::vector<Case> cases = {
      {"whole", id, nullptr, 0, 11, "hello world", nullptr},
      {"prefixed id and a window", "art:art:" + id, Json{{"offset", 6}, {"length", 3}}, 6, 3, "wor", nullptr},
      {"beyond the end", id, Json{{"offset", 99}}, 11, 0, "", nullptr},
      {"hex asked", id, Json{{"length", 2}, {"hex", true}}, 0, 2, "he", "6865"},
      {"not text", binary, nullptr, 0, 3, nullptr, "ff0001"},
      {"by the start of its id", id.substr(0, 12), Json{{"length", 5}}, 0, 5, "hello", nullptr},
  };
  for (const auto& c : cases) {
    auto read = slice(c.id, c.input);
    ASSERT_TRUE(read) << c.what << ": " << read.error();
    EXPECT_EQ((*read)["offset"], c.offset) << c.what;
    EXPECT_EQ((*read)["length"], c.length) << c.what;
    EXPECT_EQ((*read)["text"], c.text) << c.what;
    EXPECT_EQ((*read)["hex"], c.hex) << c.what;
    // The outer reference echoes the locator exactly as asked, marks and shortened ids included.
    EXPECT_EQ((*read)["ref"]["id"], c.id) << c.what;
    // The summary's reference holds the full id, whichever locator found the artifact.
    EXPECT_EQ((*read)["artifact"]["ref"]["id"], c.id == binary ? binary : id) << c.what;
  }
  EXPECT_EQ((*slice(id))["total"], 11);
  EXPECT_EQ(outcome(slice("nothing-like-it")), "artifact not found");
}

TEST_F(ArtifactArmsTest, CutsLongWindowsRefusesEmptyLocatorsAndShowsSplitCharactersAsHex) {
  const std::string big = keep("big.txt", std::string(1'500'000, 'a'));
  const std::string accented = keep("e.md", "h\u00e9llo");
  // The length asked for exceeds both the limit and the content, and the limit of 1,048,576 is the
  // smaller of the two; the total still reports the full size.
  auto cut = slice("inv:art:" + big, Json{{"length", 5'000'000}});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ((*cut)["length"], 1'048'576);
  EXPECT_EQ((*cut)["total"], 1'500'000);
  EXPECT_EQ((*slice(big))["length"], 262'144);

  // The accented letter takes two bytes, c3 a9, so a window of two bytes holds "h" (68) and only
  // the first half of it (c3).
  auto split = slice(accented, Json{{"length", 2}});
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ((*split)["text"], nullptr);
  EXPECT_EQ((*split)["hex"], "68c3");

  // With nothing named the newest artifact is not taken in its place.
  for (const std::string empty : {"", "art:", "inv:", "art:inv:"}) {
    EXPECT_EQ(outcome(slice(empty)), "artifact not found") << empty;
  }
}

}  // namespace
}  // namespace qiv::ui
