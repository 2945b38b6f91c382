// The checker's side of the shared corpus (testdata/corpus.json), whose
// texts the page's Chromium test hands to Mermaid: accepted sources pass the
// checker and are stored as written there; refused ones give their problems.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "qiv/core/json.hpp"
#include "qiv/tools/diagram/checker.hpp"
#include "qiv/tools/diagram/model.hpp"

namespace qiv::tools {
namespace {

Json corpus() {
  // Without QIV_SOURCE_DIR the path is taken from the working directory, which must then be the
  // root of the source tree.
  const char* source = std::getenv("QIV_SOURCE_DIR");
  const auto file = std::filesystem::path(source ? source : ".") / "qiv/tools/diagram/testdata/corpus.json";
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = parse_json(text.str());
  // EXPECT rather than ASSERT, since a fatal assertion cannot leave a function that returns a
  // value. The empty array returned after a failed parse then stops the test at its own emptiness
  // check.
  EXPECT_TRUE(parsed) << file;
  return parsed ? std::move(*parsed) : Json::array();
}

TEST(DiagramCorpus, AcceptedSourcesAreStoredAsWrittenAndRefusedOnesSayWhy) {
  const Json samples = corpus();
  ASSERT_TRUE(samples.is_array());
  // An empty corpus would otherwise run the loop zero times and pass.
  ASSERT_FALSE(samples.empty());
  for (const auto& sample : samples) {
    const auto kind = diagram_kind_from_name(sample["kind"].get<std::string>());
    ASSERT_TRUE(kind) << sample["kind"];
    const auto title = sample["title"].get<std::string>();
    const auto source = sample["source"].get<std::string>();
    std::vector<std::string> shown;
    if (auto problems = diagram_validate(*kind, source)) {
      for (const auto& p : *problems) shown.push_back(p.display());
    }
    // The presence of `stored` marks an accepted sample; without it the sample must carry
    // `refused`.
    if (sample.contains("stored")) {
      EXPECT_EQ(shown, std::vector<std::string>{}) << title;
      const auto stored = sample["stored"].get<std::string>();
      EXPECT_EQ(Diagram::make(*kind, title, source).to_stored_text(), stored) << title;
      const auto back = Diagram::from_stored_text(stored);
      ASSERT_TRUE(back) << title;
      EXPECT_EQ(back->kind, *kind);
      EXPECT_EQ(back->title, title);
      // Equality holds for sources with plain line feeds and no trailing white space, because
      // storing trims the end and reading joins the lines with `\n`.
      EXPECT_EQ(back->source, source);
    } else {
      EXPECT_EQ(shown, sample["refused"].get<std::vector<std::string>>()) << title;
    }
  }
}

}  // namespace
}  // namespace qiv::tools
