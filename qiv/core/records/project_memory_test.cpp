/*
 * Checks the JSON forms of the project memory and note records against exact texts and fragments
 * of error messages. The memory tests start from one golden text, which is also the expected
 * output of a round trip. Many reading cases change a single value in it through with(), so a
 * refusal can be put down to that value.
 */
#include "qiv/core/records/project_memory.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qiv/core/records/note.hpp"

namespace qiv {
namespace {

using ::testing::HasSubstr;

// Keys stand in written order without spaces, because the tests compare output with this text byte
// for byte. Only updated_at has a fraction, so the round trip covers both forms of a time.
constexpr std::string_view kPending =
    R"({"id":"m1","project":"p","topic":"Build","body":"use make","source":{"kind":"person","session":"s1"},)"
    R"("state":{"kind":"pending"},"replaces":null,"reviewed_by":null,"created_at":"2025-03-04T05:06:07Z",)"
    R"("updated_at":"2025-03-04T05:06:07.25Z"})";

// Puts raw JSON text in place of a key's value. The key must occur in kPending, as the result of
// find is used unchecked, and the first occurrence is taken: "kind" would mean the one inside
// source.
std::string with(std::string_view key, std::string_view value) {
  std::string text(kPending);
  const std::string needle = "\"" + std::string(key) + "\":";
  const auto at = text.find(needle) + needle.size();
  std::size_t end = at;
  int depth = 0;
  // The value ends at the first comma or closing brace outside nested braces. For state, the
  // opening brace makes depth 1, its partner brings it back to 0 and the next comma stops the
  // scan; for updated_at, the record's own closing brace is met at depth 0.
  for (; end < text.size(); ++end) {
    const char c = text[end];
    if (c == '{') ++depth;
    if (c == '}' && depth-- == 0) break;
    if (c == ',' && depth == 0) break;
  }
  return text.replace(at, end - at, value);
}

TEST(ProjectMemoryRecord, GoldenTextRoundTrips) {
  auto memory = ProjectMemory::read_json(kPending);
  ASSERT_TRUE(memory.has_value()) << memory.error().message;
  EXPECT_EQ(memory->source, MemorySource(memory_source::Person{"s1"}));
  EXPECT_TRUE(memory->state.is_pending());
  std::string text;
  ASSERT_TRUE(memory->write_json(text).has_value());
  EXPECT_EQ(text, kPending);
}

TEST(ProjectMemoryRecord, ReadingRules) {
  struct Case {
    std::string text;
    std::string error;  // "" when it reads
  };
  const std::vector<Case> cases = {
      {with("state", R"({"by":"m2","kind":"superseded"})"), ""},
      {with("state", R"({"kind":"superseded"})"), "missing field `by`"},
      {with("state", R"({"kind":"active","by":"stray"})"), ""},
      {with("state", R"("active")"), "internally tagged enum MemoryState"},
      {with("state", R"({"kind":"Active"})"), "unknown variant `Active`"},
      {with("state", R"({"by":"x"})"), "missing field `kind`"},
      {with("state", R"(["superseded","m2"])"), ""},
      {with("source", R"({"kind":"agent","session":"s"})"), "missing field `invocation`"},
      {with("source", R"(["agent"])"), "struct variant MemorySource::Agent with 1 element"},
      {with("source", R"(7)"), "internally tagged enum MemorySource"},
      {with("updated_at", R"("yesterday")"), "invalid year"},
      {with("replaces", R"("m0")"), ""},
      {std::string(kPending) + " {}", "trailing"},
      {R"(["m1","p","t","b",{"kind":"agent","invocation":"i"},{"kind":"active"},null,null,)"
       R"("2025-03-04T05:06:07Z","2025-03-04T05:06:07Z"])",
       ""},
      {R"(["m1","p","t","b",{"kind":"agent","invocation":"i"},{"kind":"active"},null,null,)"
       R"("2025-03-04T05:06:07Z"])",
       "struct ProjectMemory with 10 elements"},
  };
  for (const auto& c : cases) {
    auto got = ProjectMemory::read_json(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text << " -> " << (got ? "" : got.error().message);
    } else {
      // ASSERT stops the test here, because error() may only be called on a result that holds no
      // value.
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_THAT(got.error().message, HasSubstr(c.error)) << c.text;
    }
  }
  // Missing optional keys read as none and are written back as null.
  std::string bare(kPending);
  // The removed piece includes its trailing comma, so the rest is still valid JSON.
  const std::string_view absent = R"("replaces":null,"reviewed_by":null,)";
  bare.replace(bare.find(absent), absent.size(), "");
  auto memory = ProjectMemory::read_json(bare);
  ASSERT_TRUE(memory.has_value()) << memory.error().message;
  EXPECT_FALSE(memory->replaces);
  std::string text;
  ASSERT_TRUE(memory->write_json(text).has_value());
  EXPECT_EQ(text, kPending);
}

TEST(NoteRecord, GoldenText) {
  Note note = Note::make(NoteKind::next_step, "do it", Author::agent);
  EXPECT_EQ(note.id.size(), 36U);
  // The id and time are set to fixed values so that the whole text can be compared.
  note.id = "n1";
  // The repeated i2 shows that citations are neither sorted nor stripped of duplicates.
  note.cites_invocations = {"i2", "i1", "i2"};
  note.created_at = Timestamp::from_civil(2025, 3, 4, 5, 6, 7);
  auto text = rec::try_write_text(note);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            R"({"id":"n1","kind":"next_step","body":"do it","author":"agent","cites_invocations":["i2","i1","i2"],)"
            R"("cites_artifacts":[],"created_at":"2025-03-04T05:06:07Z"})");
  EXPECT_EQ(note_kind_name(NoteKind::next_step), "next_step");
}

}  // namespace
}  // namespace qiv
