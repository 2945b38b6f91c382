/*
 * Checks the HasValue and FailsWith matchers in three respects: which results they match, how they
 * describe themselves, and what they say about a result that does not match. Small error types,
 * each offering its text in another way, drive the choice made by error_text. Two helpers make the
 * wording testable: one runs a matcher directly and returns its explanation, the other captures
 * the failures of a whole EXPECT_THAT so that they can be examined without failing the test.
 */
#include "qiv/testing/expected.hpp"

#include <expected>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "qiv/core/error.hpp"

namespace qiv::testing {
namespace {

using ::testing::Not;

// The order matters: the matchers print kinds as numbers, and the tests below expect Full as 0 and
// Gone as 1.
enum class DiskKind { Full, Gone };
using DiskError = qiv::Error<DiskKind>;

// This type and the three after it each offer their text through one member only, so each one
// reaches a different branch of error_text. Giving one of them a second source of text could move
// it to another branch.
struct WithText {
  DiskKind kind = DiskKind::Full;
  std::string text() const { return "text of the error"; }
};
struct WithMessageCall {
  DiskKind kind = DiskKind::Full;
  std::string message() const { return "message of the error"; }
};
struct WithMessage {
  DiskKind kind = DiskKind::Full;
  std::string message = "plain message";
};
struct WithDetail {
  DiskKind kind = DiskKind::Full;
  std::string detail = "the detail";
};

// A result type of its own, as the host's answers are.
struct Answer : std::expected<int, std::string> {
  using expected::expected;
};

// The failure messages of `check`, joined.
template <typename F>
std::string failures_of(F&& check) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    // The reporter catches failures only while it lives, and only on this thread. The inner scope
    // ends it before the results are read, so later checks report to the running test again.
    check();
  }
  std::string text;
  for (int i = 0; i < results.size(); ++i) text += results.GetTestPartResult(i).message();
  return text;
}

// Counts matches that do not overlap, as the search resumes after each hit: "aa" occurs twice in
// "aaaa". The part must not be empty, or the search would never move on.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// HasValue() and FailsWith() return polymorphic matchers, which must be turned into a matcher for
// one concrete type before they can be run. An explanation is written only on a mismatch, so a
// matching result gives an empty string.
template <typename Result, typename M>
std::string explanation(const M& matcher, const Result& result) {
  ::testing::StringMatchResultListener listener;
  ::testing::Matcher<const Result&>(matcher).MatchAndExplain(result, &listener);
  return listener.str();
}

TEST(ExpectedMatchers, HasValueMatchesValuesOnly) {
  EXPECT_THAT((std::expected<int, std::string>(3)), HasValue());
  // A result without a value type counts as holding a value when it has not failed.
  EXPECT_THAT((std::expected<void, std::string>()), HasValue());
  EXPECT_THAT((std::expected<int, std::string>(std::unexpected("no"))), Not(HasValue()));
  EXPECT_THAT((std::expected<void, DiskError>(std::unexpected(DiskError(DiskKind::Gone, "gone")))), Not(HasValue()));
  // Answer derives from std::expected, so this also checks that the matcher accepts a derived
  // result type through its base.
  EXPECT_THAT(Answer(7), HasValue());
  EXPECT_THAT(Answer(std::unexpect, "refused"), Not(HasValue()));
}

TEST(ExpectedMatchers, FailsWithMatchesTheKind) {
  const std::expected<int, DiskError> full = std::unexpected(DiskError(DiskKind::Full, "disk full"));
  EXPECT_THAT(full, FailsWith(DiskKind::Full));
  EXPECT_THAT(full, Not(FailsWith(DiskKind::Gone)));
  // A result that holds a value has no kind, so it fails to match any kind asked for.
  EXPECT_THAT((std::expected<int, DiskError>(1)), Not(FailsWith(DiskKind::Full)));

  // An error type that is its own kind.
  EXPECT_THAT((std::expected<int, DiskKind>(std::unexpected(DiskKind::Gone))), FailsWith(DiskKind::Gone));
  EXPECT_THAT((std::expected<int, DiskKind>(std::unexpected(DiskKind::Gone))), Not(FailsWith(DiskKind::Full)));
}

TEST(ExpectedMatchers, ExplainsWithTheErrorsOwnText) {
  struct Case {
    std::string explained;
    std::string expected;
  };
  // Each row pairs the explanation of a mismatch with its exact wording. The FailsWith rows ask
  // for Gone: a default WithText carries Full, hence "kind 0" followed by the error's text, while
  // the result holding 4 has no error to show.
  const Case cases[] = {
      {explanation(HasValue(), std::expected<int, std::string>(std::unexpected("a sentence"))),
       "which failed: a sentence"},
      {explanation(HasValue(), std::expected<int, DiskError>(
                                   std::unexpected(DiskError(DiskKind::Full, "disk full").because("no space")))),
       "which failed: disk full: no space"},
      {explanation(HasValue(), std::expected<int, WithText>(std::unexpected(WithText{}))),
       "which failed: text of the error"},
      {explanation(HasValue(), std::expected<int, WithMessageCall>(std::unexpected(WithMessageCall{}))),
       "which failed: message of the error"},
      {explanation(HasValue(), std::expected<int, WithMessage>(std::unexpected(WithMessage{}))),
       "which failed: plain message"},
      {explanation(HasValue(), std::expected<int, WithDetail>(std::unexpected(WithDetail{}))),
       "which failed: the detail"},
      {explanation(FailsWith(DiskKind::Gone), std::expected<int, WithText>(std::unexpected(WithText{}))),
       "which failed with kind 0: text of the error"},
      {explanation(FailsWith(DiskKind::Gone), std::expected<int, WithText>(4)), "which has a value"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.explained, c.expected);
}

TEST(ExpectedMatchers, DescribeWhatTheyWant) {
  using Result = std::expected<int, DiskError>;
  EXPECT_EQ(::testing::DescribeMatcher<Result>(HasValue()), "has a value");
  // The second argument asks for the description of the negated matcher, the one Not() would show.
  EXPECT_EQ(::testing::DescribeMatcher<Result>(HasValue(), true), "has no value");
  EXPECT_EQ(::testing::DescribeMatcher<Result>(FailsWith(DiskKind::Gone)), "fails with kind 1");
}

// A failure message holds both the printed actual value and the matcher's explanation, so the
// error's text could turn up twice. Counting it over the whole captured message checks that it
// stands there exactly once, for both matchers.
TEST(ExpectedMatchers, AFailedCheckShowsTheErrorOnce) {
  const std::expected<int, DiskError> full = std::unexpected(DiskError(DiskKind::Full, "the disk is full"));
  const auto not_valued = failures_of([&] { EXPECT_THAT(full, HasValue()); });
  // The captured message is streamed in so that a wrong count shows the text it was counted in.
  EXPECT_EQ(occurrences(not_valued, "the disk is full"), 1u) << not_valued;
  const auto other_kind = failures_of([&] { EXPECT_THAT(full, FailsWith(DiskKind::Gone)); });
  EXPECT_EQ(occurrences(other_kind, "the disk is full"), 1u) << other_kind;
}

}  // namespace
}  // namespace qiv::testing
