/*
 * Holds the list from application_skill_packages() to its published form. The first test checks
 * that each package validates, that its id follows from its single skill, and that the four ids
 * come in order. The second looks packages up by position and compares their documents with fixed
 * sizes and headings, so an edit to a text or a change of order needs the numbers here changed
 * with it.
 */
#include "app/skill_packages.hpp"

#include <gtest/gtest.h>

namespace qiv::app {
namespace {

TEST(ApplicationSkillPackages, AreFourValidPackagesInTheirOrder) {
  const auto packages = application_skill_packages();
  std::vector<std::string> ids;
  for (const auto& p : packages) {
    ids.push_back(p.id);
    EXPECT_TRUE(runtime::skills::skill_package_validate(p)) << p.id << ": "
                                                             << runtime::skills::skill_package_validate(p).error();
    EXPECT_EQ(p.publisher, "QIV");
    EXPECT_EQ(p.version, "0.1.0-preview.1");
    // An assertion that ends the test, because the next line reads skills[0].
    ASSERT_EQ(p.skills.size(), 1U);
    EXPECT_EQ("qiv." + p.skills[0].name, p.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"qiv.content-operations", "qiv.marketing-sales", "qiv.business-operations",
                                           "qiv.software-delivery"}));
  EXPECT_EQ(packages[3].name, "Software delivery");
  EXPECT_EQ(packages[0].skills[0].files.size(), 2U);
  // Counted in bytes, not characters, so a single changed letter outside ASCII can move it.
  EXPECT_EQ(packages[0].skills[0].files.at("references/channels.md").size(), 1581U);
}

// The documents are the program's own texts, byte for byte: their sizes, their
// front matter and headings, and the one line break that ends each.
TEST(ApplicationSkillPackages, CarryTheirDocumentsAsWritten) {
  const auto packages = application_skill_packages();
  struct Case {
    std::size_t package;
    std::size_t bytes;
    std::string_view heading;
  };
  const Case cases[] = {{0, 3384, "# Content Operations"},
                        {1, 2756, "# Marketing and Sales"},
                        {2, 2724, "# Business Decisions and Operations"},
                        {3, 2694, "# Software Delivery"}};
  for (const auto& c : cases) {
    const auto& skill = packages[c.package].skills[0];
    const std::string& text = skill.files.at("SKILL.md");
    SCOPED_TRACE(skill.name);
    EXPECT_EQ(text.size(), c.bytes);
    EXPECT_TRUE(text.starts_with("---\nname: " + skill.name + "\ndescription: \""));
    // The version inside the document, "0.1.0-draft", is separate from the package's
    // "0.1.0-preview.1" checked above; raising one leaves the other alone.
    EXPECT_NE(text.find("\nmetadata:\n  author: QIV\n  version: \"0.1.0-draft\"\n---\n\n" + std::string(c.heading) + "\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with(".\n") && !text.ends_with("\n\n"));
  }
  EXPECT_TRUE(packages[0].skills[0].files.at("references/channels.md").starts_with("# Channel transport notes\n"));
  EXPECT_EQ(packages[0].summary, "Plan content, prepare posts and review results.");
}

}  // namespace
}  // namespace qiv::app
