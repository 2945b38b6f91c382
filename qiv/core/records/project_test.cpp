/*
 * Checks the project record's JSON form, its refusals and the values that make() fills in. The
 * JSON tests are tables of texts: accepted ones are read, written again and compared with the
 * canonical form, while refused ones must give the exact error message. The last test makes
 * writing fail and looks at what happened to the sink.
 */
#include "qiv/core/records/project.hpp"

#include <gtest/gtest.h>

namespace qiv {
namespace {

constexpr std::string_view kProjectFull =
    R"({"id":"p-1","name":"Alpha","target":"ship it","workspace":"/work/alpha","parent":"p-0",)"
    R"("created_at":"2025-03-01T12:00:00Z"})";

// The 36-character lower-case hyphenated form of a version-4 UUID.
bool is_uuid_v4(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The hyphens split the 32 hexadecimal digits into groups of 8, 4, 4, 4 and 12. A hyphen
    // anywhere else fails as surely as a missing one.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) return false;
  }
  // Index 14 holds the version digit. The digit at 19 starts with the variant bits 10, which
  // leaves only 8, 9, a and b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Uses EXPECT because ASSERT contains a plain return and cannot stand in a function that returns a
// value.
std::string project_written(const Project& p) {
  std::string text;
  EXPECT_TRUE(p.write_json(text).has_value());
  return text;
}

TEST(ProjectRecord, RoundTripKeepsKeyOrderAndBytes) {
  auto p = Project::read_json(kProjectFull);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->workspace, "/work/alpha");
  EXPECT_EQ(p->parent, "p-0");
  EXPECT_EQ(p->created_at, Timestamp::from_civil(2025, 3, 1, 12));
  EXPECT_EQ(project_written(*p), kProjectFull);
}

TEST(ProjectRecord, ReadsDefaultsAndWritesOmissions) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view rewritten;
  };
  // The rewritten text shows what reading normalizes: null workspace and parent disappear, a
  // missing target comes back as an empty string, unknown keys are dropped, and both shuffled keys
  // and the array form return as an object in table order.
  const Case cases[] = {
      {"no workspace or parent: four keys",
       R"({"id":"p","name":"n","target":"t","created_at":"2025-03-01T12:00:00Z"})",
       R"({"id":"p","name":"n","target":"t","created_at":"2025-03-01T12:00:00Z"})"},
      {"null workspace and parent read as absent",
       R"({"id":"p","name":"n","target":"t","workspace":null,"parent":null,"created_at":"2025-03-01T12:00:00Z"})",
       R"({"id":"p","name":"n","target":"t","created_at":"2025-03-01T12:00:00Z"})"},
      {"missing target reads as empty and is written",
       R"({"created_at":"2025-03-01T12:00:00Z","name":"n","id":"p"})",
       R"({"id":"p","name":"n","target":"","created_at":"2025-03-01T12:00:00Z"})"},
      {"unknown keys are skipped",
       R"({"id":"p","name":"n","owner":{"x":[1]},"created_at":"2025-03-01T12:00:00Z"})",
       R"({"id":"p","name":"n","target":"","created_at":"2025-03-01T12:00:00Z"})"},
      {"array form of six elements",
       R"(["p","n","t",null,"p-0","2025-03-01T12:00:00Z"])",
       R"({"id":"p","name":"n","target":"t","parent":"p-0","created_at":"2025-03-01T12:00:00Z"})"},
  };
  for (const auto& c : cases) {
    auto p = Project::read_json(c.text);
    ASSERT_TRUE(p.has_value()) << c.name << ": " << p.error().message;
    EXPECT_EQ(project_written(*p), c.rewritten) << c.name;
  }
}

TEST(ProjectRecord, RefusesBadRecords) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Messages are compared whole, so a change of wording in the record reader shows up here. Arrays
  // of the wrong length give two different errors: five values name the record and its six
  // elements, while seven only report that fewer were expected.
  const Case cases[] = {
      {R"({"name":"n","created_at":"2025-03-01T12:00:00Z"})", "missing field `id`"},
      {R"({"target":"t"})", "missing field `id`"},  // id before name
      {R"({"id":"p","created_at":"2025-03-01T12:00:00Z"})", "missing field `name`"},
      {R"({"id":"p","name":"n"})", "missing field `created_at`"},
      {R"({"id":"p","name":"n","name":"m","created_at":"2025-03-01T12:00:00Z"})", "duplicate field `name`"},
      {R"({"id":"p","name":7,"created_at":"2025-03-01T12:00:00Z"})", "invalid type: integer `7`, expected a string"},
      {R"({"id":"p","name":"n","workspace":["a"],"created_at":"2025-03-01T12:00:00Z"})",
       "invalid type: sequence, expected a string"},
      {R"(["p","n","t",null,null])", "invalid length 5, expected struct Project with 6 elements"},
      {R"(["p","n","t",null,null,"2025-03-01T12:00:00Z",1])", "invalid length 7, expected fewer elements in array"},
      {R"("p")", "invalid type: string \"p\", expected struct Project"},
  };
  for (const auto& c : cases) {
    auto p = Project::read_json(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().message, c.error) << c.text;
  }
  // A created_at that is no date-time is refused with the timestamp reader's text.
  EXPECT_FALSE(Project::read_json(R"({"id":"p","name":"n","created_at":"2025-02-30T00:00:00Z"})").has_value());
}

TEST(ProjectRecord, MakeGivesAFreshUuidAndNow) {
  // The clock is read before and after both calls, so created_at must lie between the two
  // readings. The bounds are inclusive because a coarse clock can return the same value several
  // times.
  const auto before = Timestamp::now().unix_nanos();
  const auto a = Project::make("Personal", "");
  const auto b = Project::make("Personal", "");
  const auto after = Timestamp::now().unix_nanos();
  EXPECT_TRUE(is_uuid_v4(a.id)) << a.id;
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.name, "Personal");
  EXPECT_FALSE(a.workspace.has_value());
  EXPECT_FALSE(a.parent.has_value());
  EXPECT_GE(a.created_at.unix_nanos(), before);
  EXPECT_LE(a.created_at.unix_nanos(), after);
  EXPECT_EQ(a.created_at.offset_hours, 0);
}

TEST(ProjectRecord, UnwritableTimestampLeavesTheSinkAlone) {
  Project p;
  p.id = "p";
  p.name = "n";
  // RFC 3339 gives the year exactly four digits, so 10000 has no text form and writing must fail.
  p.created_at.year = 10000;
  // The sink starts with text in it, so both a partly written record and a cleared sink would be
  // noticed.
  std::string sink = "kept";
  EXPECT_FALSE(p.write_json(sink).has_value());
  EXPECT_EQ(sink, "kept");
}

}  // namespace
}  // namespace qiv
