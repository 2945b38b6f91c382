/*
 * Pins down the exact text that evidence_view_render gives for one small JSON value, then its size
 * limits on large ones. Most replies are compared whole, so a change to the header, the numbering
 * or the wording has to be made here too. The renderer takes plain JSON, so no store is set up.
 */
#include "qiv/runtime/harness/evidence_lookup.hpp"

#include <gtest/gtest.h>

namespace qiv::runtime::harness {
namespace {

Json evidence_lookup_json(const char* text) { return *parse_json(text); }

EvidenceView view(std::optional<std::string> path, std::optional<std::string> match, std::optional<std::uint64_t> offset,
                  std::uint64_t limit = 40) {
  EvidenceView v;
  v.path = std::move(path);
  v.match = std::move(match);
  v.offset = offset;
  v.limit = limit;
  return v;
}

TEST(EvidenceView, PathsListsAndMatches) {
  const Json out = evidence_lookup_json(R"({"rows":["Alpha","beta","ALPHABET",{"k":1}],"meta":{"n":2},"text":"l1\nl2\r\nl3"})");
  struct Case {
    EvidenceView v;
    std::string want;
  };
  // Offsets count from 0 and the shown range from 1, so offset 1 with limit 2 reads "showing 2-3"
  // and offers offset=3. The empty path means the whole output, and its expected text lacks the
  // final newline of the pretty printer because the renderer removes it.
  const Case cases[] = {
      {view("rows", std::nullopt, std::nullopt), "4 items:\n[0] Alpha\n[1] beta\n[2] ALPHABET\n[3] {\"k\":1}"},
      {view("rows", " alpha ", std::nullopt), "2 of 4 items match `alpha`:\n[0] Alpha\n[2] ALPHABET"},
      {view("rows", "zzz", std::nullopt), "0 of 4 items match `zzz`."},
      {view("rows", std::nullopt, 1, 2), "4 items (showing 2-3; pass offset=3 for more):\n[1] beta\n[2] ALPHABET"},
      {view("rows", std::nullopt, 3), "4 items (showing 4-4):\n[3] {\"k\":1}"},
      {view("rows.1", std::nullopt, std::nullopt), "\"beta\""},
      {view("meta.n", std::nullopt, std::nullopt), "2"},
      {view("meta.x", std::nullopt, std::nullopt), "no such path `meta.x` in this evidence (top-level keys: meta, rows, text)."},
      {view("rows.9", std::nullopt, std::nullopt), "no such path `rows.9` in this evidence (top-level keys: meta, rows, text)."},
      {view("text", std::nullopt, std::nullopt, 2), "3 items (showing 1-2; pass offset=2 for more):\n[0] l1\n[1] l2"},
      {view("text", "L3", std::nullopt), "1 of 3 items match `L3`:\n[2] l3"},
      {view("meta", "n", std::nullopt), "n: 2"},
      {view("meta", "q", std::nullopt), "nothing here matches `q`."},
      {view("", std::nullopt, std::nullopt, 40), print_json_pretty(out).substr(0, print_json_pretty(out).size() - 1)},
      {view("meta", " ", std::nullopt), "{\n  \"n\": 2\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evidence_view_render(out, c.v), c.want) << c.v.path.value_or("-") << " " << c.v.match.value_or("-");
  }
  EXPECT_EQ(evidence_view_render(evidence_lookup_json("[1]"), view("a", std::nullopt, std::nullopt)),
            "no such path `a` in this evidence (top-level keys: none).");
}

TEST(EvidenceView, BoundedOutput) {
  Json rows = Json::array();
  for (int i = 0; i < 100; ++i) rows.push_back(std::string(100, 'r'));
  // Rows 0 to 9 take 105 bytes each with newline and number, later ones 106. With a budget of
  // 6,000 bytes and a 50-byte header, 10 * 105 + 46 * 106 = 5,926 fits, so 56 rows show although
  // the limit allows 100.
  const std::string text = evidence_view_render(rows, view(std::nullopt, std::nullopt, std::nullopt, 100));
  EXPECT_LE(text.size(), 6000U);
  EXPECT_TRUE(text.starts_with("100 items (showing 1-5")) << text.substr(0, 60);
  const std::string long_text(7000, 'w');
  const std::string shown = evidence_view_render(Json(long_text), view(std::nullopt, std::nullopt, std::nullopt));
  // The opening quote of the JSON string is the first of the 6,000 characters, which leaves 5,999
  // for the text and cuts off the closing quote.
  EXPECT_EQ(shown, "\"" + std::string(5999, 'w') + "\n\u2026 (truncated; narrow with `path` or `match`)");
}

}  // namespace
}  // namespace qiv::runtime::harness
