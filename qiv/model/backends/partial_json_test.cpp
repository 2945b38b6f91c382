/*
 * Feeds the scanner tables of fragments and compares what each single call returns, so a character
 * handed out too early or too late fails even when the joined text is right. Each case starts a
 * fresh scanner for "text", and a last test uses another key.
 */
#include "qiv/model/backends/partial_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qiv::model {
namespace {

// fragments[i] pairs with expected[i]; an empty expected string means that the fragment completed
// nothing. The name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
struct ScanCase {
  const char* name;
  std::vector<std::string> fragments{};
  std::vector<std::string> expected{};  // what each fragment returns
};

class PartialJsonTextCases : public ::testing::TestWithParam<ScanCase> {};

TEST_P(PartialJsonTextCases, ReturnsTheNewCharactersOfEachFragment) {
  const ScanCase& c = GetParam();
  // The loop indexes both vectors by the same i, so a length mismatch has to stop the test here.
  ASSERT_EQ(c.fragments.size(), c.expected.size());
  PartialJsonText scanner("text");
  for (std::size_t i = 0; i < c.fragments.size(); ++i) {
    EXPECT_EQ(scanner.feed(c.fragments[i]), c.expected[i]) << "fragment " << i << ": " << c.fragments[i];
  }
}

INSTANTIATE_TEST_SUITE_P(
    PartialJsonText, PartialJsonTextCases,
    ::testing::Values(
        ScanCase{"action_before_text",
                 {R"({"action":"rep)", R"(ly","te)", R"(xt":"He)", "llo", R"( there"})"},
                 {"", "", "He", "llo", " there"}},
        ScanCase{"key_split_before_its_value", {R"({"te)", R"(xt": "ab)", R"(c"})"}, {"", "ab", "c"}},
        ScanCase{"unicode_escape_split_after_two_digits", {R"({"text":"a\u00)", R"(e9b"})"}, {"a", "\u00e9b"}},
        ScanCase{"surrogate_pair_split_between_fragments", {R"({"text":"\ud83d)", R"(\ude00!"})"}, {"", "\U0001F600!"}},
        ScanCase{"escaped_quote_backslash_slash",
                 {R"({"text":"q\" b\\ s\/ n\n t\t r\r b\b f\f x\x"})"},
                 {"q\" b\\ s/ n\n t\t r\r b\b f\f xx"}},
        ScanCase{"escape_split_at_backslash", {R"({"text":"a\)", R"("b"})"}, {"a", "\"b"}},
        ScanCase{"nested_text_key_is_not_the_target", {R"({"meta":{"text":"inner"},"text":"outer"})"}, {"outer"}},
        ScanCase{
            "text_inside_array_is_not_the_target", {R"({"calls":[{"text":"no"}, "text", "x"],"text":"yes"})"}, {"yes"}},
        ScanCase{
            "string_value_equal_to_target_is_not_a_key", {R"({"a":"text","b":"not this","text":"this"})"}, {"this"}},
        ScanCase{"number_value_of_target_then_next_key", {R"({"text":12,"other":"x","text":"y"})"}, {"y"}},
        ScanCase{"target_given_twice", {R"({"text":"one","text":"two"})"}, {"onetwo"}},
        ScanCase{"empty_fragment_changes_nothing", {R"({"text":"a)", "", R"(b"})"}, {"a", "", "b"}},
        ScanCase{"lone_low_surrogate_is_replacement", {R"({"text":"\udc00x"})"}, {"\uFFFDx"}},
        ScanCase{"high_surrogate_then_other_escape_is_dropped", {R"({"text":"\ud83d\u0041"})"}, {"A"}},
        ScanCase{"malformed_unicode_escape_is_replacement", {R"({"text":"\uZZZZ!"})"}, {"\uFFFD!"}},
        ScanCase{"non_ascii_characters_pass_whole", {"{\"text\":\"caf\u00e9 \u2603\"}"}, {"caf\u00e9 \u2603"}},
        ScanCase{"escaped_key_characters_count", {R"({"t\u0065xt":"k"})"}, {"k"}},
        ScanCase{"unbalanced_closers_never_go_below_zero", {R"(]]{"text":"z"})"}, {"z"}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

// Here "text" is an ordinary key and its value is dropped, so the target comes from the
// constructor alone.
TEST(PartialJsonText, WatchesTheKeyItWasMadeFor) {
  PartialJsonText scanner("answer");
  EXPECT_EQ(scanner.feed(R"({"text":"no","answer":"yes"})"), "yes");
}

}  // namespace
}  // namespace qiv::model
