/*
 * Tests the interface defaults through a minimal back end, then the record forms and helpers
 * declared beside the interface. BareClient overrides just the pure virtual operations, so
 * whatever else a test calls on it runs the base class code. The record tests go through the text
 * reader and compare exact error messages, which makes the wording part of what is checked. The
 * token tests cover both rounding and the upper end of the range.
 */
#include "qiv/model/client.hpp"

#include <gtest/gtest.h>

namespace qiv::model {
namespace {

// A back end that implements only what every back end must.
class BareClient final : public ModelClient {
 public:
  // With a failure set, ask returns that error and the text is never used; without one, each ask
  // returns the same text with no tool calls and zero usage.
  explicit BareClient(std::string text, std::optional<ModelError> failure = std::nullopt)
      : text_(std::move(text)), failure_(std::move(failure)) {}

  ReplyResult ask(std::string_view, Messages, Tools, std::stop_token) const override {
    if (failure_) return std::unexpected(*failure_);
    return ModelReply{.text = text_, .tool_calls = {}, .usage = {}};
  }
  std::string label() const override { return "bare m"; }
  std::string spec() const override { return "m"; }

 private:
  std::string text_;
  std::optional<ModelError> failure_;
};

// Collects what the sink receives, in order. The reply itself is handed over only when the caller
// passes a place for it.
std::vector<std::string> streamed(const ModelClient& client, ReplyResult* result = nullptr) {
  std::vector<std::string> pieces;
  // Each piece is copied into a string because the view points into text owned by the running
  // call, which may be gone once it returns.
  auto r = client.ask_streamed("", {}, {}, [&](std::string_view p) { pieces.emplace_back(p); }, {});
  if (result) *result = std::move(r);
  return pieces;
}

TEST(ModelClientDefaults, ABareBackEndAnswersTheInterfaceDefaults) {
  const BareClient client("hi");
  EXPECT_TRUE(client.streams_text());
  auto bound = client.bind("chat/1");
  ASSERT_TRUE(bound.has_value());
  // Success with a null pointer is the "keep this client" answer, so the test checks the outer
  // result before it looks at the pointer.
  EXPECT_EQ(*bound, nullptr);
  auto hits = client.web_search("q", 5, {});
  ASSERT_TRUE(hits.has_value());
  EXPECT_FALSE(hits->has_value());
  EXPECT_FALSE(client.generates_images());
  auto image = client.generate_image("a cat", {});
  ASSERT_TRUE(image.has_value());
  EXPECT_FALSE(image->has_value());
  EXPECT_FALSE(client.accepts_pictures());
  EXPECT_EQ(client.context_window(), std::nullopt);
  EXPECT_FALSE(client.keeps_conversation());
  EXPECT_EQ(client.account_revision(), 0U);
}

TEST(ModelClientDefaults, StreamedAskDeliversTheWholeTextOnceOrNothing) {
  ReplyResult result;
  EXPECT_EQ(streamed(BareClient("one two three"), &result), std::vector<std::string>{"one two three"});
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->text, "one two three");

  EXPECT_TRUE(streamed(BareClient("")).empty());

  // The text is deliberately not empty here: an empty one would leave the sink silent even if the
  // failure were ignored.
  EXPECT_TRUE(streamed(BareClient("never", provider_error("x", "down")), &result).empty());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "x error: down");
}

TEST(Base64EncodePadded, PadsToWholeGroupsOfFour) {
  // One leftover byte needs two "=" and two leftover bytes need one. The last case splits into the
  // six-bit values 62, 63, 63, 62, which covers the two non-alphanumeric characters of the
  // standard alphabet.
  const struct {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xfb, 0xff, 0xfe}, "+//+"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode_padded(c.bytes), c.text);
}

TEST(WebHitFromJson, KeepsOnlyReadableHttpHits) {
  const struct {
    const char* name;
    const char* json;
    std::optional<WebHit> hit;
  } cases[] = {
      {"full", R"({"title":"T","url":"https://a.example/x","snippet":"S","rank":3})",
       WebHit{"T", "https://a.example/x", "S"}},
      {"no snippet", R"({"title":"T","url":"http://a.example"})", WebHit{"T", "http://a.example", ""}},
      {"bare scheme", R"({"title":"T","url":"http://"})", WebHit{"T", "http://", ""}},
      {"other scheme", R"({"title":"T","url":"ftp://a.example"})", std::nullopt},
      {"short url", R"({"title":"T","url":"http:"})", std::nullopt},
      {"no url", R"({"title":"T"})", std::nullopt},
      {"not an object", R"("https://a.example")", std::nullopt},
      {"mistyped title", R"({"title":3,"url":"https://a.example"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = parse_json(c.json);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(webhit_from_json(*value), c.hit);
  }
}

TEST(WebHitForm, ReportsMissingAndRepeatedFields) {
  // Reading the record directly keeps the reason for a refusal, which webhit_from_json turns into
  // a plain none.
  EXPECT_EQ(rec::read_text<WebHit>(R"({"title":"T"})").error().message, "missing field `url`");
  // The url "u" has no scheme, yet the complaint is about the repetition: the scheme rule belongs
  // to webhit_from_json, not to the record form.
  EXPECT_EQ(rec::read_text<WebHit>(R"({"title":"T","url":"u","url":"v"})").error().message,
            "duplicate field `url`");
}

TEST(ToolDefForm, RoundTripsAndNamesItsType) {
  const ToolDef def{"files.read", "Read a file", Json::parse(R"({"type":"object"})")};
  const std::string text = rec::write_text(def);
  // Fields are written in the order of the form's table.
  EXPECT_EQ(text, R"({"name":"files.read","description":"Read a file","parameters":{"type":"object"}})");
  EXPECT_EQ(rec::read_text<ToolDef>(text).value(), def);
  EXPECT_EQ(rec::read_text<ToolDef>("5").error().message, "invalid type: integer `5`, expected struct ToolDef");
  EXPECT_EQ(rec::read_text<ToolDef>(R"({"name":"x","description":"d"})").error().message,
            "missing field `parameters`");
}

TEST(ToolDefForm, ListsOfToolDefs) {
  // An empty parameters object is written, not left out.
  EXPECT_EQ(rec::write_text(ToolDef{"a", "", Json::object()}), R"({"name":"a","description":"","parameters":{}})");
  // The first element is an object with shuffled keys and an unknown title; the second is an
  // array, whose values are taken by position.
  auto read = rec::read_text<std::vector<ToolDef>>(
      R"([{"parameters":{"type":"object"},"title":"Read","description":"d","name":"files.read"},["x","y",null]])");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->size(), 2U);
  // Writing it back shows that the unknown key was dropped and the table order restored.
  EXPECT_EQ(rec::write_text((*read)[0]), R"({"name":"files.read","description":"d","parameters":{"type":"object"}})");
  // An explicit null satisfies the required parameters field; only leaving it out is an error.
  EXPECT_EQ((*read)[1], (ToolDef{"x", "y", Json()}));
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // In the first case the opening element is valid, since parameters may be any JSON value, but
  // one bad element still fails the whole list.
  const Case refused[] = {
      {R"([{"name":"a","description":"d","parameters":1},{"name":"b","parameters":{}}])", "missing field `description`"},
      {R"([{"name":"a","name":"b","description":"d","parameters":{}}])", "duplicate field `name`"},
      {R"([["a","d"]])", "invalid length 2, expected struct ToolDef with 3 elements"},
      {R"([5])", "invalid type: integer `5`, expected struct ToolDef"},
  };
  for (const Case& c : refused) {
    auto r = rec::read_text<std::vector<ToolDef>>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
  EXPECT_FALSE(rec::read_text<std::vector<ToolDef>>(R"([["a","d",{},4]])")) << "an array of four is refused";
}

TEST(TokenEstimate, AQuarterOfTheCharactersRoundedUp) {
  EXPECT_EQ(text_tokens(""), 0U);
  EXPECT_EQ(text_tokens("abc"), 1U);
  EXPECT_EQ(text_tokens("abcd"), 1U);
  EXPECT_EQ(text_tokens("abcde"), 2U);
  // Five two-byte characters give 1.25, rounded up to 2; counting the ten bytes would give 3.
  EXPECT_EQ(text_tokens("\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"), 2U) << "characters, not bytes";
  // A quarter of this is exactly 2^32, one past the largest 32-bit value.
  EXPECT_EQ(tokens_for_chars(17'179'869'184ULL), UINT32_MAX) << "saturates";
  // This count is 2^34 - 1024, which a float holds exactly, so its quarter is the largest float
  // below 2^32 and converts without saturating.
  EXPECT_EQ(tokens_for_chars(17'179'868'160ULL), 4'294'967'040U);
}

}  // namespace
}  // namespace qiv::model
