/*
 * Checks the JSON form of an evidence card from both directions. One table feeds texts to
 * read_json: an accepted text is written back and compared in full, a refused one is judged by its
 * error message. The other tests build cards with make, set fields directly and look at what
 * write_json gives. Two helpers serve them, one wrapping a confidence and the two lists in an
 * otherwise fixed card text, the other writing a card into a new string.
 */
#include "qiv/core/records/evidence.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qiv {
namespace {

// A failed write is recorded without ending the test, because gtest's fatal assertions cannot be
// used in a function that returns a value. The caller then compares whatever text holds.
std::string evidence_written(const EvidenceCard& card) {
  std::string text;
  EXPECT_TRUE(card.write_json(text).has_value());
  return text;
}

// Both arguments go in as raw JSON text, so a row can pass null or a quoted string as the
// confidence. A lists text that is not empty must end with a comma; passing "" drops both keys.
std::string card_text(std::string_view confidence, std::string_view lists = R"("identifiers":[],"produced":[],)") {
  return R"({"invocation":"i","action":"files.read","ok":false,"summary":"failed: gone",)" + std::string(lists) +
         R"("confidence":)" + std::string(confidence) + R"(,"call_digest":"files.read|{}","created_at":"2025-03-01T12:00:00Z"})";
}

TEST(EvidenceCardRecord, Forms) {
  struct Case {
    std::string given;
    std::string written;  // empty: refused with `error`
    std::string_view error;
  };
  // The unknown key "extra" is accepted but not written back. The last two rows also lack required
  // keys, yet the wrong type and the repeated key are what gets reported.
  const Case cases[] = {
      {card_text("0.3"), card_text("0.3"), ""},
      {card_text("1"), card_text("1.0"), ""},
      {card_text("-2.5e1"), card_text("-25.0"), ""},
      {card_text("0.1", ""), card_text("0.1"), ""},  // lists missing
      {card_text("0.5", R"("identifiers":["r1","r2"],"produced":["a"],"extra":{"k":1},)"),
       card_text("0.5", R"("identifiers":["r1","r2"],"produced":["a"],)"), ""},
      {R"(["i","files.read",false,"failed: gone",[],[],0.3,"files.read|{}","2025-03-01T12:00:00Z"])", card_text("0.3"),
       ""},
      {R"(["i","files.read",false,"failed: gone",[],[],0.3,"files.read|{}"])", "",
       "invalid length 8, expected struct EvidenceCard with 9 elements"},
      {R"(["i","files.read",false,"failed: gone",[],[],0.3,"files.read|{}","2025-03-01T12:00:00Z",1])", "",
       "invalid length 10, expected fewer elements in array"},
      {card_text("null"), "", "invalid type: null, expected f32"},
      {card_text("\"0.5\""), "", "invalid type: string \"0.5\", expected f32"},
      {card_text("1e39"), "", "invalid value: floating point `"},  // beyond the float range
      {card_text("0.5", R"("identifiers":[1],)"), "", "invalid type: integer `1`, expected a string"},
      {R"({"invocation":"i","action":"a","ok":true,"summary":"s","call_digest":"","created_at":"2025-03-01T12:00:00Z"})",
       "", "missing field `confidence`"},
      {R"({"invocation":"i","action":"a","ok":"yes","summary":"s"})", "", "invalid type: string \"yes\", expected a boolean"},
      {R"({"action":"a","action":"b"})", "", "duplicate field `action`"},
  };
  for (const auto& c : cases) {
    auto card = EvidenceCard::read_json(c.given);
    if (c.written.empty()) {
      ASSERT_FALSE(card.has_value()) << c.given;
      // Only the start of the message is compared, so the 1e39 row can stop before the printed
      // number. A refused row needs its error filled in, since an empty one would match any
      // message.
      EXPECT_EQ(card.error().message.substr(0, c.error.size()), c.error) << c.given;
      continue;
    }
    ASSERT_TRUE(card.has_value()) << c.given << ": " << card.error().message;
    EXPECT_EQ(evidence_written(*card), c.written) << c.given;
  }
}

TEST(EvidenceCardRecord, ConfidenceIsWrittenAsTheShortestFloatText) {
  struct Case {
    float value;
    std::string_view text;
  };
  // Widening 0.1F directly would give 0.10000000149011612. One third needs eight digits, because
  // 0.3333333 reads back as a different float.
  const Case cases[] = {{0.3F, "0.3"},
                        {1.0F, "1.0"},
                        {0.1F, "0.1"},
                        {1.0F / 3.0F, "0.33333334"}};
  for (const auto& c : cases) {
    auto card = EvidenceCard::make("i", "a", true, "s");
    card.created_at = Timestamp::from_civil(2025, 3, 1, 12);
    card.confidence = c.value;
    const std::string text = evidence_written(card);
    // The comma closes the number: without it, "0.3" would also be found in "0.30000001192092896".
    EXPECT_NE(text.find(R"("confidence":)" + std::string(c.text) + ","), std::string::npos) << text;
  }
}

TEST(EvidenceCardRecord, ConfidenceWithoutAJsonFormIsRefusedOnWriting) {
  // Written as null it could never be read back.
  for (float value : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto card = EvidenceCard::make("i", "a", true, "s");
    card.confidence = value;
    std::string out;
    EXPECT_FALSE(card.write_json(out).has_value()) << value;
  }
}

TEST(EvidenceCardRecord, MakeStartsEmpty) {
  // Taken before make runs, so the card's time may equal it but not precede it.
  const auto before = Timestamp::now().unix_nanos();
  const auto card = EvidenceCard::make("i", "files.read", true, "read 3 lines");
  EXPECT_TRUE(card.identifiers.empty());
  EXPECT_TRUE(card.produced.empty());
  EXPECT_EQ(card.confidence, 1.0F);
  EXPECT_EQ(card.call_digest, "");
  EXPECT_GE(card.created_at.unix_nanos(), before);
}

TEST(EvidenceCardRecord, SettersReplaceOneListAndKeepTheRest) {
  EvidenceCard card = EvidenceCard::make("i", "files.read", false, "failed: gone");
  card.identifiers = {"old"};
  card.produced = {"a1"};
  card.confidence = 0.3F;
  card.call_digest = "files.read|{}";
  const EvidenceCard before = card;
  // The setters can be called only on an rvalue, hence the temporary copy. Both lists start
  // filled, so a setter that did nothing would show.
  EvidenceCard changed = EvidenceCard(card).with_identifiers({"x", "y"}).with_produced({});
  EXPECT_EQ(changed.identifiers, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(changed.produced.empty());
  // With the old lists put back, equal JSON texts show that no other written field was changed.
  changed.identifiers = before.identifiers;
  changed.produced = before.produced;
  std::string a, b;
  ASSERT_TRUE(changed.write_json(a).has_value());
  ASSERT_TRUE(before.write_json(b).has_value());
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace qiv
