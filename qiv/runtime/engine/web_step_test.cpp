/*
 * Checks the search step and the changed-files filter against fixed inputs. A fake client hands
 * back one prepared answer, so hits, a missing search and a failure are each fed in through its
 * constructor and no network is used. The filter runs on file times placed around the boundary of
 * one unit.
 */
#include "qiv/runtime/engine/web_step.hpp"

#include <gtest/gtest.h>

#include "qiv/model/error.hpp"

namespace qiv::runtime {
namespace {

// A client whose web search answers as the test says.
class Searcher final : public model::ModelClient {
 public:
  explicit Searcher(model::SearchResult answer) : answer_(std::move(answer)) {}
  [[nodiscard]] model::ReplyResult ask(std::string_view, model::Messages, model::Tools,
                                       std::stop_token) const override {
    return std::unexpected(model::plain_error("test", "no asking"));
  }
  // The arguments are dropped, so these tests do not show how the query, the limit or the stop
  // token reach the client.
  [[nodiscard]] model::SearchResult web_search(std::string_view, std::size_t, std::stop_token) const override {
    return answer_;
  }
  std::string label() const override { return "searcher"; }
  std::string spec() const override { return "test:searcher"; }

 private:
  model::SearchResult answer_;
};

TEST(WebSearchStep, HitsAndFailures) {
  const std::vector<model::WebHit> hits{{"A", "https://a.example", "first"}, {"B", "https://b.example", "second"}};
  auto found = web_search_step(Searcher(std::optional(hits)), "q", 5, {});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, hits);

  // This answer is a success that holds no list; the step still turns it into an error.
  auto none = web_search_step(Searcher(std::optional<std::vector<model::WebHit>>()), "q", 5, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "tool error: this model has no web search");

  const model::ModelError failure = model::plain_error("test", "quota used up");
  auto failed = web_search_step(Searcher(std::unexpected(failure)), "q", 5, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "tool error: " + failure.message);
}

TEST(ChangedFiles, KeptAtOrAfterTheMomentInUnitsOf100Nanoseconds) {
  using std::chrono::nanoseconds;
  const std::chrono::system_clock::time_point since{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(1'000'000'050))};
  std::vector<FileStamp> stamps{
      {"same", 1'000'000'050},
      {"same unit, earlier", 1'000'000'001},
      {"a unit earlier", 999'999'999},
      {"later", 2'000'000'000},
      {"past 64 bits", static_cast<Nanos128>(1) << 100},
  };
  // The moment lies in unit 10,000,000 (1,000,000,050 / 100). 1,000,000,001 falls in the same unit
  // and stays; 999,999,999 gives 9,999,999 and goes.
  keep_changed_since(stamps, since);
  std::vector<std::string> kept;
  for (const auto& s : stamps) kept.push_back(s.path);
  EXPECT_EQ(kept, (std::vector<std::string>{"same", "same unit, earlier", "later", "past 64 bits"}));

  // The moment's unit is negative here and the filter then drops nothing; cast to unsigned, it
  // would exceed the epoch's 0.
  std::vector<FileStamp> all{{"epoch", 0}};
  keep_changed_since(all, std::chrono::system_clock::time_point{} - std::chrono::seconds(1));
  EXPECT_EQ(all.size(), 1U) << "a moment before 1970 keeps everything";
}

}  // namespace
}  // namespace qiv::runtime
