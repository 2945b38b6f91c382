/*
 * Checks the artifact's JSON form by reading a text and writing the result again. Small helpers
 * build a full record around one kind or provenance, so a table row needs to give only the part
 * under test. In the tables an empty expected text means the input must be refused; otherwise the
 * rewritten text must match exactly, which shows how looser input settles into one form. The last
 * test covers a record made in code rather than read.
 */
#include "qiv/core/records/artifact.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace qiv {
namespace {

// Already in the form the writer gives for a whole second, so texts built with it can be compared
// in full with what is written back.
constexpr std::string_view kAt = "2025-03-01T12:00:00Z";

// The tail brings its own leading comma, so passing an empty one leaves meta out and the object
// stays valid.
std::string artifact_with(std::string_view kind, std::string_view provenance, std::string_view tail = R"(,"meta":null)") {
  return std::string(R"({"id":"a1","kind":)") + std::string(kind) + R"(,"name":"n","size":3,"created_at":")" +
         std::string(kAt) + R"(","provenance":)" + std::string(provenance) + std::string(tail) + "}";
}

std::string artifact_written(const Artifact& a) {
  std::string text;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_TRUE(a.write_json(text).has_value());
  return text;
}

TEST(ArtifactRecord, RoundTripKeepsMetaOrder) {
  // Neither "zeta" before "alpha" nor "b" before "a" is sorted, so sorting at either depth would
  // change the text.
  const std::string text = artifact_with(R"({"other":"pdf"})", R"({"source":"captured","origin":"web","locator":"https://x"})",
                                R"(,"meta":{"zeta":1,"alpha":{"b":2,"a":1}})");
  auto a = Artifact::read_json(text);
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(artifact_kind_text(a->kind), "pdf");
  ASSERT_TRUE(std::holds_alternative<provenance::Captured>(a->provenance));
  EXPECT_EQ(artifact_written(*a), text);
}

TEST(ArtifactRecord, KindForms) {
  struct Case {
    std::string_view given;
    std::string_view written;  // empty: refused
    // When empty for a refused kind, only the refusal is checked, not the message.
    std::string_view error;
  };
  // {"image":null} is accepted but comes back as the bare name, while "other" needs its text and
  // is refused bare. "Text" shows that names are matched by case, and a second key beside "other"
  // is refused rather than ignored.
  const Case cases[] = {
      {R"("text")", R"("text")", ""},
      {R"("blob")", R"("blob")", ""},
      {R"({"image":null})", R"("image")", ""},
      {R"({"other":"pdf"})", R"({"other":"pdf"})", ""},
      {R"("other")", "", "invalid type: unit variant, expected newtype variant"},
      {R"("video")", "",
       "unknown variant `video`, expected one of `text`, `json`, `source`, `image`, `archive`, `binary`, `blob`, "
       "`other`"},
      {R"("Text")", "", ""},
      {R"({"image":1})", "", "invalid type: integer `1`, expected unit"},
      {R"({"other":"x","text":null})", "", "invalid value: map, expected map with a single key"},
      {R"({"other":5})", "", "invalid type: integer `5`, expected a string"},
      {"3", "", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto a = Artifact::read_json(artifact_with(c.given, R"({"source":"ingested","path":"p"})"));
    if (c.written.empty()) {
      // ASSERT, because asking for the error of a result that holds a value is undefined; a
      // failure here ends the whole test, later rows included.
      ASSERT_FALSE(a.has_value()) << c.given;
      if (!c.error.empty()) {
        EXPECT_EQ(a.error().message, c.error) << c.given;
      }
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.given << ": " << a.error().message;
    EXPECT_EQ(artifact_written(*a), artifact_with(c.written, R"({"source":"ingested","path":"p"})")) << c.given;
  }
}

TEST(ArtifactRecord, KindTextForTheStoreRow) {
  // One row for each of the eight kinds, so a name table out of step with the variant's order
  // shows up. Other gives its carried text, not the word "other".
  const std::pair<ArtifactKind, std::string_view> cases[] = {
      {artifact_kind::Text{}, "text"},       {artifact_kind::Json{}, "json"},
      {artifact_kind::Source{}, "source"},   {artifact_kind::Image{}, "image"},
      {artifact_kind::Archive{}, "archive"}, {artifact_kind::Binary{}, "binary"},
      {artifact_kind::Blob{}, "blob"},       {artifact_kind::Other{"notebook"}, "notebook"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(artifact_kind_text(kind), text);
}

TEST(ArtifactRecord, ProvenanceForms) {
  struct Case {
    std::string_view given;
    std::string_view written;  // empty: refused
  };
  // Whatever order the keys came in, the tag is written first, then the fields in their declared
  // order, and the unknown "extra" is dropped. In the array form the tag is the first element.
  const Case cases[] = {
      {R"({"source":"ingested","path":"docs/a.md"})", R"({"source":"ingested","path":"docs/a.md"})"},
      {R"({"invocation":"i-1","source":"produced"})", R"({"source":"produced","invocation":"i-1"})"},
      {R"({"locator":"L","extra":[1],"origin":"O","source":"captured"})",
       R"({"source":"captured","origin":"O","locator":"L"})"},
      {R"(["captured","O","L"])", R"({"source":"captured","origin":"O","locator":"L"})"},
      {R"({"path":"p"})", ""},                          // no source
      {R"({"source":"downloaded","path":"p"})", ""},    // no such variant
      {R"({"source":"captured","origin":"O"})", ""},    // variant field missing
      {R"({"source":"ingested","path":"p","source":"ingested"})", ""},  // tag twice
  };
  for (const auto& c : cases) {
    auto a = Artifact::read_json(artifact_with(R"("text")", c.given));
    if (c.written.empty()) {
      EXPECT_FALSE(a.has_value()) << c.given;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.given << ": " << a.error().message;
    EXPECT_EQ(artifact_written(*a), artifact_with(R"("text")", c.written)) << c.given;
  }
}

TEST(ArtifactRecord, FieldRules) {
  struct Case {
    std::string text;
    std::string rewritten;  // empty: refused with `error`
    std::string_view error;
  };
  const std::string ingested = R"({"source":"ingested","path":"p"})";
  // Differs from the next text only in lacking meta; the first row expects it to be written back
  // with null.
  const std::string without_meta = artifact_with(R"("text")", ingested, "");
  const std::string with_null_meta = artifact_with(R"("text")", ingested);
  // Sizes 0 and 18446744073709551615 (2^64 - 1) are both accepted, while -1 and 1.5 are refused
  // with different messages. An array of six elements leaves meta as null; five stops short of
  // provenance, and eight is one more than there are fields. When several fields are missing, the
  // error names the first in declared order: `kind`, though size and provenance are absent too.
  const Case cases[] = {
      {without_meta, with_null_meta, ""},
      {R"({"id":"a","kind":"json","name":"n","size":0,"created_at":"2025-03-01T12:00:00Z","provenance":)" + ingested +
           "}",
       R"({"id":"a","kind":"json","name":"n","size":0,"created_at":"2025-03-01T12:00:00Z","provenance":{"source":"ingested","path":"p"},"meta":null})",
       ""},
      {R"({"id":"a","kind":"json","name":"n","size":18446744073709551615,"created_at":"2025-03-01T12:00:00Z","provenance":)" +
           ingested + "}",
       R"({"id":"a","kind":"json","name":"n","size":18446744073709551615,"created_at":"2025-03-01T12:00:00Z","provenance":{"source":"ingested","path":"p"},"meta":null})",
       ""},
      {R"(["a","json","n",1,"2025-03-01T12:00:00Z",["ingested","p"]])",
       R"({"id":"a","kind":"json","name":"n","size":1,"created_at":"2025-03-01T12:00:00Z","provenance":{"source":"ingested","path":"p"},"meta":null})",
       ""},
      {R"({"id":"a","kind":"json","name":"n","size":-1,"created_at":"2025-03-01T12:00:00Z","provenance":)" + ingested +
           "}",
       "", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","kind":"json","name":"n","size":1.5,"created_at":"2025-03-01T12:00:00Z","provenance":)" + ingested +
           "}",
       "", "invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"a","name":"n","created_at":"2025-03-01T12:00:00Z"})", "", "missing field `kind`"},
      {R"({"id":"a","kind":"json","name":"n","size":1,"created_at":"2025-03-01T12:00:00Z"})", "",
       "missing field `provenance`"},
      {R"(["a","json","n",1,"2025-03-01T12:00:00Z"])", "",
       "invalid length 5, expected struct Artifact with 7 elements"},
      {R"(["a","json","n",1,"2025-03-01T12:00:00Z",["ingested","p"],null,0])", "",
       "invalid length 8, expected fewer elements in array"},
      {R"({"id":"a","id":"b"})", "", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    auto a = Artifact::read_json(c.text);
    if (c.rewritten.empty()) {
      ASSERT_FALSE(a.has_value()) << c.text;
      // Unlike the kind table, the message is compared in each refused row, so a new one must
      // state it in full.
      EXPECT_EQ(a.error().message, c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.text << ": " << a.error().message;
    EXPECT_EQ(artifact_written(*a), c.rewritten) << c.text;
  }
}

TEST(ArtifactRecord, MakeStartsWithoutMeta) {
  // Read before the record is made, so created_at may equal it, if both fall on the same clock
  // tick, but not precede it.
  const auto before = Timestamp::now().unix_nanos();
  const auto a = Artifact::make("abc", "notes.md", artifact_kind::Text{}, 12, provenance::Produced{"i-1"});
  EXPECT_TRUE(a.meta.is_null());
  EXPECT_GE(a.created_at.unix_nanos(), before);
  // Only the end of the text is searched for, since created_at changes from run to run.
  EXPECT_NE(artifact_written(a).find(R"("provenance":{"source":"produced","invocation":"i-1"},"meta":null})"),
            std::string::npos);
}

}  // namespace
}  // namespace qiv
