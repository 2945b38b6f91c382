/*
 * Checks that records are written to JSON in two ways, as text and as a Json value, and that both
 * come out the same once the value is printed. The write tests compare with literal text, so key
 * order and left-out keys count too. The round trip reads samples back from both results and
 * compares them with rec::equal, whose own rules are tested after it. The ordered map is checked
 * separately, against a plain vector kept in step with it.
 */
#include "qiv/core/record.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "qiv/core/record_test_samples.hpp"

namespace {

TaskSpec task_spec(std::string objective) {
  TaskSpec spec;
  spec.objective = std::move(objective);
  return spec;
}

// ---- Writing ----

TEST(RecordWrite, FullRecordInDeclarationOrder) {
  TaskSpec spec;
  // The tab and the quotes must come out escaped, while é passes through as it is.
  spec.objective = "ship\t\"it\" é";
  spec.context = "c";
  spec.artifacts = {"a1"};
  spec.after = {"t0", "t1"};
  spec.budget.emplace();
  // Only two of the five limits are set; the others are still written, as null, so a budget that
  // is present shows all its keys.
  spec.budget->max_steps = 10;
  spec.budget->max_model_calls = 3;
  spec.max_attempts = 2;
  spec.retry_delay_ms = 500;
  spec.rules = {RuleBinding{"style", 2, AgentScope{"a1"}}};
  spec.item = "w1";
  spec.thread = "th";
  spec.person = true;
  spec.images = {"img"};
  const auto text = rec::write_text(spec);
  EXPECT_EQ(text,
            R"({"objective":"ship\t\"it\" é","context":"c","artifacts":["a1"],"after":["t0","t1"],)"
            R"("budget":{"max_steps":10,"max_tokens":null,"max_model_calls":3,"timeout_secs":null,"max_delegations":null},)"
            R"("max_attempts":2,"retry_delay_ms":500,"rules":[{"ruleset":"style","version":2,"scope":{"scope":"agent","id":"a1"}}],)"
            R"("item":"w1","thread":"th","person":true,"images":["img"]})");
  EXPECT_EQ(qiv::print_json(rec::write_value(spec)), text);

  // The bracket must survive: append_text adds after what the string already holds.
  std::string out = "[";
  rec::append_text(out, spec);
  EXPECT_EQ(out, "[" + text);
}

TEST(RecordWrite, FlattenedUnionAfterTheRecordsOwnKeys) {
  // The payload gets no object of its own: its "type" tag and its fields follow "project"
  // directly.
  const OrchEvent event{7, 9, "p", RulesApplied{"t", {RuleRef{"style", 3, "r2"}}, 1}};
  const auto text = rec::write_text(event);
  EXPECT_EQ(text,
            R"({"seq":7,"at_ms":9,"project":"p","type":"rules_applied","task":"t",)"
            R"("applied":[{"set":"style","version":3,"id":"r2"}],"held_back":1})");
  EXPECT_EQ(qiv::print_json(rec::write_value(event)), text);
}

TEST(RecordWrite, WriteKeySetsOneKeyOfAnObjectBeingBuilt) {
  // "task" is already there as null, so the first write_key replaces it where it stands; "kind" is
  // new and goes to the end.
  Json schedule = {{"id", "s1"}, {"task", nullptr}};
  // With only the objective set, budget and max_attempts are written as null, but retry_delay_ms,
  // item, thread, person and images are left out.
  rec::write_key(schedule, "task", task_spec("o"));
  rec::write_key(schedule, "kind", ArtifactKind{OtherKind{"pdf"}});
  EXPECT_EQ(qiv::print_json(schedule),
            R"({"id":"s1","task":{"objective":"o","context":"","artifacts":[],"after":[],"budget":null,)"
            R"("max_attempts":null,"rules":[]},"kind":{"other":"pdf"}})");
}

// Views write a text that may be absent this way: none is null, and an
// empty text stays a string rather than reading as absent.
TEST(RecordWrite, OptionalTextIsTheStringOrNull) {
  const struct {
    std::optional<std::string> text;
    Json json;
  } cases[] = {{std::nullopt, Json(nullptr)}, {"", Json("")}, {"null", Json("null")}, {"a\"b é", Json("a\"b é")}};
  // The text "null" is the case to watch: it must be written with quotes, and so stay apart from
  // an absent text.
  for (const auto& c : cases) {
    const Json written = rec::write_value(c.text);
    EXPECT_EQ(written, c.json) << c.text.value_or("<none>");
    EXPECT_EQ(written.is_null(), !c.text.has_value());
    EXPECT_EQ(rec::write_text(c.text), qiv::print_json(c.json));
  }
}

qiv::Timestamp noon() { return qiv::Timestamp::from_civil(2025, 3, 1, 12, 0, 0, 500000000); }

TEST(RecordWrite, TimestampForms) {
  // One moment in two forms: "at" is text with the half second shortened to .5, "at_nine" is an
  // array whose second number is the day of the year (31 + 28 + 1 = 60 for 1 March 2025). The
  // empty third field leaves no key.
  const Stamped stamped{noon(), noon(), std::nullopt};
  auto text = rec::try_write_text(stamped);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, R"({"at":"2025-03-01T12:00:00.5Z","at_nine":[2025,60,12,0,0,500000000,0,0,0]})");
}

// A value that cannot be written fails the whole record, however deep it
// stands, and leaves what was being built as it was.
TEST(RecordWrite, FailureToWritePassesUpThroughNesting) {
  // Whether writing can fail is known at compile time and spreads outwards: Stamped makes Journal
  // fallible, and Journal a vector of them.
  static_assert(rec::can_fail<Stamped>);
  static_assert(rec::can_fail<Journal>);
  static_assert(rec::can_fail<std::vector<Journal>>);
  static_assert(rec::can_fail<Widths>);
  static_assert(!rec::can_fail<TaskSpec>);
  static_assert(!rec::can_fail<OrchEvent>);
  // The form counts as well as the type: a timestamp written as an array of numbers cannot fail,
  // though Stamped, which also writes one as text, can.
  static_assert(!rec::can_fail<qiv::Timestamp, rec::timestamp_array>);

  auto far = noon();
  // RFC 3339 has four digits for the year, so 9999 is the last that can be written.
  far.year = 10000;
  // The bad time stands in the last field of the second entry, so the writers meet it only after a
  // whole good entry.
  const Journal journal{"j", {Stamped{noon(), noon(), {}}, Stamped{noon(), noon(), far}}};
  // Taken from the formatter itself, so the test asks that its message arrives unchanged through
  // each level, whatever the wording.
  const auto expected = qiv::format_rfc3339(far).error();

  auto value = rec::try_write_value(journal);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, expected);

  std::string out = "kept";
  auto appended = rec::try_append_text(out, std::vector<Journal>{journal});
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().message, expected);
  EXPECT_EQ(out, "kept");

  // The key must not appear at all after the failure, not even with null.
  Json object = {{"a", 1}};
  ASSERT_FALSE(rec::try_write_key(object, "journal", journal));
  EXPECT_EQ(qiv::print_json(object), R"({"a":1})");

  // JSON numbers have no NaN or infinity, so these doubles must be refused rather than written as
  // something else.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Widths widths_value;
    widths_value.f64 = bad;
    auto widths = rec::try_write_text(widths_value);
    ASSERT_FALSE(widths);
    EXPECT_NE(widths.error().message.find("cannot be written"), std::string::npos) << widths.error().message;
  }
}

// ---- Round trip over the samples ----

template <typename T>
void expect_round_trip(const T& sample) {
  // The try_ writers are used so that one template serves records that can fail and those that
  // cannot. A failed ASSERT returns from this helper only, so the remaining samples still run.
  auto value = rec::try_write_value(sample);
  auto text = rec::try_write_text(sample);
  ASSERT_TRUE(value && text);
  EXPECT_EQ(qiv::print_json(*value), *text);

  auto from_value = rec::read<T>(*value);
  ASSERT_TRUE(from_value) << from_value.error().message << " reading " << *text;
  EXPECT_TRUE(rec::equal(*from_value, sample)) << *text;
  auto from_text = rec::read_text<T>(*text);
  ASSERT_TRUE(from_text) << from_text.error().message << " reading " << *text;
  EXPECT_TRUE(rec::equal(*from_text, sample)) << *text;
  // Writing the read record again must give the same text; "?" stands for a failed write and
  // matches no sample.
  EXPECT_EQ(rec::try_write_text(*from_text).value_or("?"), *text);
}

TEST(RecordRoundTrip, SamplesReadBackEqualAndBothWritersAgree) {
  TaskSpec full;
  // The newline and the control character 0x01 may not stand raw in a JSON string, so both need
  // escaping and unescaping.
  full.objective = "o\n\x01";
  full.budget = Budget{1, 2, 3, 4, 5};
  full.max_attempts = 0;
  // One rule without a version and one with the largest 32-bit value, 2^32 - 1.
  full.rules = {{"a", std::nullopt, ProjectScope{"p"}}, {"b", 4294967295u, TaskScope{"t"}}};
  full.work = "w";
  full.report_to = "r";
  full.reply = full.group_turn = true;
  full.images = {"i"};

  Maps maps;
  maps.sorted = {{"b", 2}, {"A", 1}};
  // "z" goes in before "a", against alphabetical order, and the values mix integer, fraction, null
  // and nested objects.
  maps.ordered.insert_or_assign("z", Json::array({1, 2.5, nullptr}));
  maps.ordered.insert_or_assign("a", Json{{"n", {{"deep", true}}}});

  // A tuple, because the samples differ in type. The Widths samples sit at the edges: 65535 is
  // 2^16 - 1, 18446744073709551615 is 2^64 - 1, and the signed field takes its minimum. The
  // vectors of unions include alternatives without any data, such as Wait and Stop.
  const auto samples = std::tuple{
      task_spec("minimal"),
      full,
      Budget{},
      ToolCallRecord{"i", "a", false, "", "v", -9, true},
      Widths{65535, 4294967295u, 18446744073709551615u, 4, std::numeric_limits<std::int64_t>::min(), -0.125},
      Widths{0, 0, 0, 0, 0, 1e300},
      Call{"a", Json{{"x", {1, "two", 3.0}}}, RiskTier::observe, Usage{5, false}},
      Call{"b", nullptr, RiskTier::mutate, {}},
      Goal{"r", {"f1", "f2"}, 3, PostKind::message},
      Goal{"r", {}, 0, PostKind::result},
      std::vector{WorkTarget{General{}}, WorkTarget{General{"m"}}, WorkTarget{Named{"n"}}},
      std::vector{StepAction{AgentStep{Named{"n"}, "p", {"in"}}}, StepAction{Note{"t"}}, StepAction{Wait{}},
                  StepAction{Stop{}}},
      std::vector{ArtifactKind{TextKind{}}, ArtifactKind{ImageKind{}}, ArtifactKind{OtherKind{"pdf"}}},
      std::vector{OrchEvent{1, 2, "p", TaskQueued{"t", "busy"}},
                  OrchEvent{3, 4, "p", TaskCreated{"t", General{"m"}, "parent"}},
                  OrchEvent{5, 6, "p", RulesApplied{"t", {{"s", 1, "r"}, {"s", 2, "q"}}, 7}},
                  OrchEvent{8, 9, "p", Heartbeat{}}},
      maps,
      Stamped{noon(), qiv::Timestamp::from_civil(1999, 12, 31, 23, 59, 59), noon()},
      Journal{"j", {Stamped{noon(), noon(), {}}}},
      std::map<std::string, RuleScope>{{"x", AgentScope{"a"}}},
  };
  // The fold calls the helper once for each tuple element, in order, with T deduced afresh each
  // time.
  std::apply([](const auto&... sample) { (expect_round_trip(sample), ...); }, samples);
}

// ---- Equality ----

TEST(RecordEqual, ComparesWhatTheFormCarries) {
  TaskSpec a = task_spec("o");
  TaskSpec b = a;
  b.later = true;  // kept only in memory
  EXPECT_TRUE(rec::equal(a, b));
  b.context = "c";
  EXPECT_FALSE(rec::equal(a, b));

  // Key order inside a JSON value does not count for equality, but the kind of number does: 1 and
  // 1.0 differ.
  const Call reordered_a{"a", qiv::parse_json(R"({"x":1,"y":2})").value(), RiskTier::read, {}};
  const Call reordered_b{"a", qiv::parse_json(R"({"y":2,"x":1})").value(), RiskTier::read, {}};
  const Call floating{"a", qiv::parse_json(R"({"x":1.0,"y":2})").value(), RiskTier::read, {}};
  EXPECT_TRUE(rec::equal(reordered_a, reordered_b));
  EXPECT_FALSE(rec::equal(reordered_a, floating));

  // Both sides hold default data, so only the alternative tells them apart; the next check does
  // the same with equal ids.
  EXPECT_FALSE(rec::equal(WorkTarget{General{}}, WorkTarget{Named{}}));
  EXPECT_FALSE(rec::equal(RuleScope{AgentScope{"a"}}, RuleScope{TaskScope{"a"}}));
  EXPECT_TRUE(rec::equal(StepAction{Wait{}}, StepAction{Wait{}}));
}

TEST(RecordOrderedMap, InsertingAPresentKeyReplacesItInPlace) {
  rec::OrderedMap<int> map{{"b", 1}, {"a", 2}};
  map.insert_or_assign("c", 3);
  // The entries go from b1 a2 c3 to b4 a2 c3: "b" keeps its first place.
  map.insert_or_assign("b", 4);
  std::vector<std::pair<std::string, int>> entries(map.begin(), map.end());
  EXPECT_EQ(entries, (std::vector<std::pair<std::string, int>>{{"b", 4}, {"a", 2}, {"c", 3}}));
  EXPECT_TRUE(map.erase("a"));
  EXPECT_FALSE(map.erase("a"));
  EXPECT_FALSE(map.contains("a"));
  // Erasing "a" moved "c" one place forward, and the lookup must follow it.
  EXPECT_EQ(map.find("c")->second, 3);
}

// Past a few entries keys are found through an index; it must agree with the
// entries' order through growth, replacement and erasure anywhere (front,
// middle, back, down to a few entries and up again). A plain vector searched
// from the front is the reference.
TEST(RecordOrderedMap, ManyEntriesKeepOrderThroughInsertReplaceAndErase) {
  using Entry = std::pair<std::string, int>;
  rec::OrderedMap<int> map;
  std::vector<Entry> reference;
  std::map<std::string, int, std::less<>> values;  // keeps the reference's own search fast
  // Gives the key's place in the reference, or end() when absent; only keys known to be there cost
  // a search from the front.
  auto at = [&](const std::string& key) {
    if (!values.contains(key)) return reference.end();
    return std::find_if(reference.begin(), reference.end(), [&](const Entry& e) { return e.first == key; });
  };
  auto put = [&](const std::string& key, int value) {
    map.insert_or_assign(key, value);
    if (auto it = at(key); it != reference.end())
      it->second = value;
    else
      reference.emplace_back(key, value);
    values[key] = value;
  };
  // Touches only the reference side; the caller erases from the map itself. The key is used before
  // the vector erase makes the iterator invalid.
  auto drop = [&](std::vector<Entry>::iterator it) {
    values.erase(it->first);
    reference.erase(it);
  };
  // Compares order first, then looks up each key, since the entries could be right while the index
  // points elsewhere.
  auto agree = [&](const char* when) {
    ASSERT_EQ(map.size(), reference.size()) << when;
    ASSERT_TRUE(std::equal(map.begin(), map.end(), reference.begin(), reference.end())) << when;
    for (const auto& [key, value] : reference) {
      const auto found = map.find(key);
      ASSERT_NE(found, map.end()) << when << ": " << key;
      ASSERT_EQ(found->first, key) << when;
      ASSERT_EQ(found->second, value) << when;
    }
  };
  constexpr int kMany = 10'000;
  // 7919 shares no factor with 10,000, so each number from 0 to 9,999 comes up once, but
  // scattered: 0, 7919, 5838 and so on.
  for (int i = 0; i < kMany; ++i) put("task-" + std::to_string(i * 7919 % kMany), i);
  agree("filled");
  for (int i = 0; i < kMany; i += 3) put("task-" + std::to_string(i), -i);  // replaced where they stand
  agree("replaced");
  EXPECT_EQ(map.begin()->first, "task-0");
  EXPECT_EQ(map.find("task-6")->second, -6);

  std::uint32_t seed = 12345;
  // Unsigned arithmetic wraps, and the seed is fixed, so each run erases the same keys.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 300; ++round) {
    const std::string key = "task-" + std::to_string(next() % (kMany + 500));  // some never present
    // Must be asked before the erase, and drop may run only when it is true, as end() cannot be
    // erased.
    const bool present = at(key) != reference.end();
    EXPECT_EQ(map.erase(key), present) << key;
    if (present) drop(at(key));
    EXPECT_FALSE(map.contains(key)) << key;
  }
  agree("erased at random");
  EXPECT_EQ(map.find("absent"), map.end());

  // Down to fewer entries than the index is kept for (the first few from the
  // front, the rest from the back), then past it again.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(map.erase(reference.front().first));
    drop(reference.begin());
  }
  agree("front erased");
  while (reference.size() > 3) {
    ASSERT_TRUE(map.erase(reference.back().first));
    drop(reference.end() - 1);
  }
  agree("few left");
  for (int i = 0; i < 40; ++i) put("again-" + std::to_string(i), i);
  // The argument refers to a key inside the reference vector. It stays valid because the key is
  // present, so put assigns its value and never grows the vector.
  put(reference.front().first, 99);
  agree("grown again");

  // Equality is the same entries in the same order, however each map came by
  // its index.
  rec::OrderedMap<int> rebuilt;
  // This map gets the same 43 entries by insertion alone, with no erasure behind it.
  for (const auto& [key, value] : reference) rebuilt.insert_or_assign(key, value);
  EXPECT_TRUE(rebuilt == map);
  rec::OrderedMap<int> copy = map;
  EXPECT_TRUE(copy == map);
  EXPECT_EQ(copy.find("again-39")->second, 39);
  // Also shows that the copy stands alone: the original keeps the entry.
  ASSERT_TRUE(copy.erase("again-0"));
  EXPECT_FALSE(copy == map);
  copy.insert_or_assign("again-0", 0);
  EXPECT_FALSE(copy == map);  // same entries, another order
}

TEST(RecordWrite, WideIntegersSetsAndPairsWriteTheSameTextBothWays) {
  using Entry = std::pair<std::string, qiv::JsonU128>;
  // 2^64 + 1 is too wide for 64 bits; the 1 is made 128 bits wide before the shift, since shifting
  // a 64-bit value by 64 is undefined.
  const std::vector<Entry> entries{{"small", 7}, {"wide", (qiv::JsonU128{1} << 64) + 1}};
  const auto text = rec::write_text(entries);
  EXPECT_EQ(text, R"([["small",7],["wide",18446744073709551617]])");
  EXPECT_EQ(qiv::print_json(rec::write_value(entries)), text);
  // An expected equals a plain value only when it holds one, so a failed read fails here too.
  EXPECT_EQ(rec::read<std::vector<Entry>>(rec::write_value(entries)), entries);

  const std::set<std::string> names{"b", "c", "a"};
  EXPECT_EQ(rec::write_text(names), R"(["a","b","c"])");
  EXPECT_EQ(qiv::print_json(rec::write_value(names)), R"(["a","b","c"])");
  // The repeated "a" is accepted on reading and collapses into one element.
  EXPECT_TRUE(rec::equal(names, *rec::read_text<std::set<std::string>>(R"(["c","a","b","a"])")));
}

}  // namespace
