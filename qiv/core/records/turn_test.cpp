/*
 * Checks the stored forms of turns, goals and metrics, the counting of model calls and the lenient
 * reader. The form tests parse JSON text, read it into a record and, where that succeeds, compare
 * the printed result whole, so key order and left-out keys count as much as values. Refused input
 * is compared by its exact message. The zero metrics text and the minimal turn built on it are
 * shared by several tests, so a change to the written form has to be made there too.
 */
#include "qiv/core/records/turn.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "qiv/core/process_identity.hpp"

namespace qiv {
namespace {

// A text that does not parse fails the test but still returns a null Json, so the caller can go on
// without reading an empty result.
Json turn_parse(std::string_view text) {
  auto v = parse_json(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Json());
}

// Keys come back in the object's own iteration order, which the key order check relies on.
std::vector<std::string> turn_keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A failed write returns the empty string, so the caller's comparison fails too instead of reading
// a missing value.
std::string turn_rewritten(const Turn& t) {
  auto value = t.write_json();
  EXPECT_TRUE(value.has_value());
  return value ? print_json(*value) : std::string();
}

// The zeros are all written out, since the defaulted fields of the Metrics form are marked always.
// tokens_measured is false as in a default Metrics, unlike one from Metrics::start.
constexpr std::string_view kZeroMetrics =
    R"({"model_calls":{},"calls_by_model":{},"prompt_tokens":0,"completion_tokens":0,"cached_tokens":0,)"
    R"("cache_write_tokens":0,"tokens_measured":false,"tool_calls":0,"duplicate_tool_calls":0,"cards_created":0,)"
    R"("evidence_reused":0,"retrievals":0,"state_updates":0,"steps":0,"peak_prompt_tokens":0,"provider_retries":0,)"
    R"("elapsed_ms":0})";

// What is left of a turn with nothing but required values: empty images, false flags and absent
// optionals vanish, while cited, cancelled, steered, metrics and execution_mode are written even
// at their defaults.
std::string minimal_written() {
  return R"({"index":0,"input":"hi","answer":"","cited":[],"cancelled":false,"steered":[],"metrics":)" +
         std::string(kZeroMetrics) + R"(,"at":"2025-03-01T12:00:00Z","execution_mode":"manual"})";
}

TEST(TurnRecord, NewTurnKeysAndValues) {
  const auto before = Timestamp::now().unix_nanos();
  const auto turn = Turn::make(0, "hello");
  const Json value = turn.write_json().value_or(Json());
  // Vectors compare in order, so this pins the place of each key as well as its presence. images,
  // error, goal and ran_out are absent because a new turn holds their left-out values.
  EXPECT_EQ(turn_keys_of(value), (std::vector<std::string>{"index", "input", "answer", "cited", "cancelled", "steered",
                                                      "metrics", "at", "incomplete", "pid", "pid_start",
                                                      "execution_mode"}));
  EXPECT_EQ(value["answer"], "");
  EXPECT_EQ(value["incomplete"], true);
  EXPECT_EQ(value["pid"], static_cast<std::uint64_t>(::getpid()));
  // The turn names this very process: it counts as alive while the turn runs.
  ASSERT_TRUE(turn.pid && turn.pid_start);
  EXPECT_TRUE(process_owner_alive(*turn.pid, turn.pid_start));
  EXPECT_EQ(value["execution_mode"], "manual");
  // Turn::make leaves the metrics at their defaults and does not call Metrics::start, hence
  // tokens_measured false here.
  EXPECT_EQ(print_json(value["metrics"]), kZeroMetrics);
  EXPECT_GE(turn.at.unix_nanos(), before);
}

TEST(TurnRecord, ReadsDefaultsAndWritesOmissions) {
  struct Case {
    std::string_view name;
    std::string text;
  };
  // Four spellings of one turn, which must all be written back as the same minimal text. The array
  // gives the fields in table order up to at; the seven after it take their defaults.
  const Case cases[] = {
      {"only the required keys", R"({"index":0,"input":"hi","answer":"","at":"2025-03-01T12:00:00Z"})"},
      {"empty images, false flags",
       R"({"index":0,"input":"hi","answer":"","images":[],"incomplete":false,"ran_out":false,"at":"2025-03-01T12:00:00Z"})"},
      {"null optional fields",
       R"({"index":0,"input":"hi","answer":"","error":null,"pid":null,"pid_start":null,"goal":null,"at":"2025-03-01T12:00:00Z"})"},
      {"nine-element array",
       R"([0,"hi","",[],false,[],[],)" + std::string(kZeroMetrics) + R"(,"2025-03-01T12:00:00Z"])"},
  };
  for (const auto& c : cases) {
    auto t = Turn::from_json(turn_parse(c.text));
    ASSERT_TRUE(t.has_value()) << c.name << ": " << t.error().message;
    EXPECT_TRUE(t->images.empty());
    EXPECT_EQ(turn_rewritten(*t), minimal_written()) << c.name;
  }
}

TEST(TurnRecord, FullRoundTrip) {
  // Each key that may be left out holds a value that keeps it in, and the keys stand in table
  // order, so the output must equal the input byte for byte.
  const std::string full =
      R"({"index":7,"input":"in","answer":"out","cited":["c"],"cancelled":true,"steered":["s1","s2"],)"
      R"("images":["img"],"metrics":)" + std::string(kZeroMetrics) +
      R"(,"at":"2025-03-01T12:00:00Z","incomplete":true,"error":"stopped","pid":12,"pid_start":34,)"
      R"("goal":{"request":"r","follow_ups":["f"],"earlier":2},"ran_out":true,"execution_mode":"plan"})";
  auto t = Turn::from_json(turn_parse(full));
  ASSERT_TRUE(t.has_value()) << t.error().message;
  EXPECT_EQ(turn_rewritten(*t), full);
}

TEST(TurnRecord, Refusals) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // The two integer cases lie one past the u32 range, -1 below and 4294967296 above. The goal and
  // metrics cases show that an inner record's error comes up without the outer key's name. The
  // array stops just before at, the last required field, and so has eight elements where nine are
  // the least.
  const Case cases[] = {
      {R"({"index":0,"input":"hi","answer":""})", "missing field `at`"},
      {R"({"index":-1,"input":"hi","answer":"","at":"2025-03-01T12:00:00Z"})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"index":0,"input":"hi","answer":"","at":"2025-03-01T12:00:00Z","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"index":0,"input":"hi","answer":"","at":"2025-03-01T12:00:00Z","goal":{"follow_ups":["f"]}})",
       "missing field `request`"},
      {R"({"index":0,"input":"hi","answer":"","at":"2025-03-01T12:00:00Z","metrics":{"steps":1}})",
       "missing field `model_calls`"},
      {R"({"index":0,"input":"hi","answer":"","at":"2025-03-01T12:00:00Z","execution_mode":"fast"})",
       "unknown variant `fast`, expected one of `plan`, `manual`, `auto`"},
      {R"([0,"hi","",[],false,[],[],)" + std::string(kZeroMetrics) + "]",
       "invalid length 8, expected struct Turn with 16 elements"},
  };
  for (const auto& c : cases) {
    auto t = Turn::from_json(turn_parse(c.text));
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().message, c.error) << c.text;
  }
}

TEST(GoalRecord, Forms) {
  struct Case {
    std::string_view given;
    std::string_view written;  // empty: refused with `error`
    std::string_view error;
  };
  // An unknown key such as note is ignored, input order does not matter, and an array is written
  // back as an object. Too many elements and too few are refused with different messages.
  const Case cases[] = {
      {R"({"request":"r"})", R"({"request":"r"})", ""},
      {R"({"request":"r","follow_ups":[],"earlier":0,"note":1})", R"({"request":"r"})", ""},
      {R"({"earlier":3,"request":"r"})", R"({"request":"r","earlier":3})", ""},
      {R"(["r"])", R"({"request":"r"})", ""},
      {R"(["r",["a","b"],1])", R"({"request":"r","follow_ups":["a","b"],"earlier":1})", ""},
      {R"(["r",[],0,1])", "", "invalid length 4, expected fewer elements in array"},
      {"[]", "", "invalid length 0, expected struct Goal with 3 elements"},
      {R"({"follow_ups":[]})", "", "missing field `request`"},
  };
  for (const auto& c : cases) {
    auto g = rec::read<Goal>(turn_parse(c.given));
    if (c.written.empty()) {
      ASSERT_FALSE(g.has_value()) << c.given;
      EXPECT_EQ(g.error().message, c.error) << c.given;
      continue;
    }
    ASSERT_TRUE(g.has_value()) << c.given << ": " << g.error().message;
    EXPECT_EQ(print_json(rec::write_value(*g)), c.written);
  }
}

TEST(MetricsRecord, Forms) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;  // empty: reads and is written back as `text` with defaults filled
  };
  std::string full(kZeroMetrics);
  // The record without the given keys (none of them the last).
  auto without = [&](std::initializer_list<std::string_view> keys) {
    std::string text = full;
    for (const auto key : keys) {
      // The quotes are part of the search, so a key is found only by its full name and not inside
      // a longer one.
      const auto at = text.find("\"" + std::string(key) + "\"");
      // Cuts from the key's opening quote through the next comma, so "steps":0, goes whole. This
      // holds because no value in the zero metrics contains a comma.
      text.erase(at, text.find(',', at) - at + 1);
    }
    return text;
  };
  // Accepted cases must all print as the full text, so a missing defaulted key comes back as 0.
  // The oversized map value is reported even though other required keys are missing as well. The
  // two arrays have one element less and one more than the seventeen allowed.
  const Case cases[] = {
      {"all keys", full, ""},
      {"defaulted keys missing", without({"cached_tokens", "cache_write_tokens", "provider_retries"}), ""},
      {"no tokens_measured", without({"tokens_measured"}), "missing field `tokens_measured`"},
      {"no steps", without({"steps"}), "missing field `steps`"},
      {"map value too large",
       R"({"model_calls":{"plan":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {"map not an object", R"({"model_calls":[]})", "invalid type: sequence, expected a map"},
      {"sixteen-element array", "[{},{},0,0,0,0,false,0,0,0,0,0,0,0,0,0]",
       "invalid length 16, expected struct Metrics with 17 elements"},
      {"eighteen-element array", "[{},{},0,0,0,0,false,0,0,0,0,0,0,0,0,0,0,0]",
       "invalid length 18, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto m = rec::read<Metrics>(turn_parse(c.text));
    if (!c.error.empty()) {
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_EQ(m.error().message, c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().message;
    EXPECT_EQ(print_json(rec::write_value(*m)), full) << c.name;
  }
  // Maps are written in byte order of their keys; a zero entry stays an entry.
  auto m = rec::read<Metrics>(turn_parse(R"([{"plan":2,"classify":0},{"b":1,"B":2},1,2,0,0,true,0,0,0,0,0,0,3,0,0,9])"));
  ASSERT_TRUE(m.has_value()) << m.error().message;
  const std::string text = print_json(rec::write_value(*m));
  // In byte order B (0x42) comes before b (0x62), so the two models change places against the
  // input.
  EXPECT_NE(text.find(R"("model_calls":{"classify":0,"plan":2},"calls_by_model":{"B":2,"b":1})"), std::string::npos)
      << text;
}

TEST(MetricsRecord, CountingModelCalls) {
  // A fixed start, used again for the finish times, makes the elapsed time exact without waiting
  // on the real clock.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::seconds(100);
  auto m = Metrics::start(t0);
  EXPECT_TRUE(m.tokens_measured);
  m.count_model_call("plan", "m1", {.prompt = 100, .completion = 10, .cached = 5, .cache_write = 1, .measured = true});
  m.count_model_call("plan", "m2", {.prompt = 300, .completion = 20, .cached = 0, .cache_write = 0, .measured = true});
  m.count_model_call("critic", "m1", {.prompt = 200, .completion = 1, .cached = 0, .cache_write = 2, .measured = false});
  EXPECT_EQ(m.model_calls, (std::map<std::string, std::uint32_t>{{"critic", 1}, {"plan", 2}}));
  EXPECT_EQ(m.calls_by_model, (std::map<std::string, std::uint32_t>{{"m1", 2}, {"m2", 1}}));
  // The totals add up over all three calls, 100 + 300 + 200 = 600, while the peak is the largest
  // single prompt, 300.
  EXPECT_EQ(m.prompt_tokens, 600u);
  EXPECT_EQ(m.completion_tokens, 31u);
  EXPECT_EQ(m.cached_tokens, 5u);
  EXPECT_EQ(m.cache_write_tokens, 3u);
  EXPECT_EQ(m.peak_prompt_tokens, 300u);
  EXPECT_FALSE(m.tokens_measured);

  // The low 32 bits of 2^40 are all 0, so a plain cast would leave the peak at 300; clamping first
  // gives the largest value.
  m.count_model_call("plan", "m1", {.prompt = 1ULL << 40, .completion = 0, .cached = 0, .cache_write = 0, .measured = true});
  EXPECT_EQ(m.peak_prompt_tokens, std::numeric_limits<std::uint32_t>::max());

  // 2345999 microseconds are 2345.999 milliseconds, and the conversion cuts toward zero, so 2345
  // is expected and not 2346.
  m.finish(t0 + std::chrono::microseconds(2'345'999));
  EXPECT_EQ(m.elapsed_ms, 2345u);
  // Had the first finish kept the start, this call would set 60000.
  m.finish(t0 + std::chrono::seconds(60));
  EXPECT_EQ(m.elapsed_ms, 2345u);
  // The start is not part of the form.
  EXPECT_EQ(rec::write_value(m).size(), 17u);
}

TEST(ReadTurnRecord, ValidRecordsReadWholeAndOthersBecomePlaceholders) {
  const Json valid = turn_parse(minimal_written());
  const Turn whole = read_turn_record(valid);
  // Equal text also shows that a readable record gains no pid, error or incomplete flag on the
  // way.
  EXPECT_EQ(turn_rewritten(whole), minimal_written());
  EXPECT_FALSE(whole.error.has_value());

  struct Case {
    Json value;
    std::uint32_t index;
    std::string input;
  };
  // The number in answer makes the strict read fail while index and input stay usable. The later
  // variants copy this value and change one field more.
  Json bad_answer = valid;
  bad_answer["index"] = 3;
  bad_answer["answer"] = 5;
  Json negative = bad_answer;
  // Cast straight to 32 bits, -2 would become 4294967294; the range check leaves the index at 0.
  negative["index"] = -2;
  Json signed_index = bad_answer;
  signed_index["index"] = std::int64_t{4};
  Json too_large = bad_answer;
  too_large["index"] = std::uint64_t{1} << 40;
  Json no_index = bad_answer;
  no_index.erase("index");
  Json bad_input = bad_answer;
  bad_input["input"] = Json::array();
  for (const Case& c : {Case{bad_answer, 3, "hi"}, Case{negative, 0, "hi"}, Case{signed_index, 4, "hi"},
                        Case{too_large, 0, "hi"}, Case{no_index, 0, "hi"}, Case{bad_input, 3, ""},
                        Case{Json::array({1, 2}), 0, ""}, Case{Json("text"), 0, ""}}) {
    const Turn turn = read_turn_record(c.value);
    EXPECT_EQ(turn.index, c.index) << c.value.dump();
    EXPECT_EQ(turn.input, c.input) << c.value.dump();
    EXPECT_TRUE(turn.incomplete);
    EXPECT_TRUE(turn.answer.empty());
    // The id comes from Turn::make, as the damaged values hold none.
    EXPECT_EQ(turn.pid, current_process_id());
    ASSERT_TRUE(turn.error.has_value());
    // Only the fixed opening and the closing bracket are checked, since the reason between them
    // depends on the case.
    EXPECT_EQ(turn.error->rfind("this turn's record could not be read (", 0), 0u) << *turn.error;
    EXPECT_EQ(turn.error->back(), ')');
  }
}

}  // namespace
}  // namespace qiv
