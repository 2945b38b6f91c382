/*
 * Runs skills_result_text over a table of actions and results and compares both the text and the
 * read list. The rows cover the full forms, members of the wrong type, a result that is not an
 * object, and an action that has no text form.
 */
#include "qiv/runtime/engine/skill_text.hpp"

#include <gtest/gtest.h>

namespace qiv::runtime {
namespace {

// The text must parse, as the result is dereferenced unchecked.
Json skill_text_json(std::string_view text) { return *parse_json(text); }

TEST(SkillResultText, Forms) {
  struct Case {
    std::string_view action;
    std::string_view result;
    std::optional<std::string> text;
    std::vector<std::string> read;
  };
  // In the first row the 3 between the two names is skipped without leaving a stray comma. A row
  // with no text expects no result at all.
  const Case cases[] = {
      {"skills.read", R"({"skill":"deploy","instructions":"Run make.","files":["a.md",3,"b.md"]})",
       "skill deploy:\nRun make.\nFiles (skills.file reads one): a.md, b.md", {"deploy"}},
      {"skills.read", R"({"skill":"s","instructions":"i","clipped":"over 8 KiB"})", "skill s:\ni\n(clipped: over 8 KiB)",
       {"s"}},
      // An empty or non-text clipped value, and a files list without texts, add nothing.
      {"skills.read", R"({"skill":"s","instructions":"i","clipped":"","files":[]})", "skill s:\ni", {"s"}},
      {"skills.read", R"({"skill":"s","instructions":"i","clipped":7,"files":[1,2]})", "skill s:\ni", {"s"}},
      // An empty name is still a name the list holds.
      {"skills.read", R"({"skill":" s ","instructions":" i ","files":[""]})",
       "skill  s :\n i \nFiles (skills.file reads one): ", {" s "}},
      {"skills.read", R"([1,2])", "skill :\n", {""}},
      {"skills.file", R"({"path":"x","skill":"y"})", "x of skill y:\n", {"x"}},
      {"skills.file", R"({"path":"docs/a.md","skill":"y","text":"body"})", "docs/a.md of skill y:\nbody", {"docs/a.md"}},
      {"rules.get", R"({"id":"r","text":"t"})", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    auto shown = skills_result_text(c.action, skill_text_json(c.result));
    // Presence has to agree first; otherwise reading c.text below could touch an empty optional.
    ASSERT_EQ(shown.has_value(), c.text.has_value()) << c.result;
    if (!shown) continue;
    EXPECT_EQ(shown->text, *c.text) << c.result;
    EXPECT_EQ(shown->read, c.read) << c.result;
  }
}

}  // namespace
}  // namespace qiv::runtime
