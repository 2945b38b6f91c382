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
    ASSERT_EQ(p.skills.size(), 1U);
    EXPECT_EQ("qiv." + p.skills[0].name, p.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"qiv.content-operations", "qiv.marketing-sales", "qiv.business-operations",
                                           "qiv.software-delivery"}));
  EXPECT_EQ(packages[3].name, "Software delivery");
  EXPECT_EQ(packages[0].skills[0].files.size(), 2U);
  EXPECT_EQ(packages[0].skills[0].files.at("references/channels.md").size(), 1581U);
}

}  // namespace
}  // namespace qiv::app
