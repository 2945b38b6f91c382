/*
 * Runs the four skill operations through the host and compares their answers and refusals as JSON
 * or text. The fixture opens a host without skill services, and tests that need them put in a
 * SkillHome over the fixture's own store, so a test can also rewrite a stored record directly. The
 * digest ties the steps together: a listing or preview gives it, and the install must present the
 * same one.
 */
#include "qiv/ui/resources/skill_arms.hpp"

#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/skills/packages/skill_home.hpp"
#include "qiv/store/records.hpp"
#include "qiv/ui/resources/test_support.hpp"

namespace qiv::ui {
namespace {

using K = ResourceOperationKind;
namespace skills = runtime::skills;

// Builds a new value on each call, so a test can change its copy while the SkillHome keeps the
// original, and package_digest(notes()) still matches what is offered. The front matter inside
// SKILL.md supplies the description that the `skills` answers show.
skills::SkillPackage notes() {
  return skills::SkillPackage{.id = "qiv.notes",
                              .name = "Notes",
                              .summary = "Keep notes.",
                              .publisher = "QIV",
                              .version = "1",
                              .skills = {{"notes", {{"SKILL.md", "---\nname: notes\ndescription: Keep notes.\n---\nWrite.\n"}}}}};
}

class SkillArmsTest : public testing::ResourceFixture {
 protected:
  void SetUp() override {
    ResourceFixture::SetUp();
    open_host(false);
  }
  // Call this before any operation that needs skills, as SetUp leaves the services unset. The last
  // list decides the `chat` flag in the skill views: naming "notes" here makes its view say true.
  void give_skills() {
    auto own = std::make_shared<runtime::Engine>(store, runtime::EngineServices::of_store(store));
    resource_services(*host).skills = std::make_shared<const skills::SkillHome>(
        skills::SkillHome{own, {notes()}, {}, {"notes"}});
  }
  CallResult op(K kind, Json input = nullptr) { return run(ref(ResourceKind::project), kind, std::move(input)); }
};

TEST_F(SkillArmsTest, WithoutSkillServicesEveryOperationSaysSo) {
  for (const K kind : {K::skills, K::skill_packages, K::skill_package_install, K::skill_package_remove}) {
    EXPECT_EQ(outcome(op(kind)), "this app has no skill packages");
  }
}

TEST_F(SkillArmsTest, ReviewedPackagesInstallWithTheirDigestAndAreRemoved) {
  give_skills();
  // An offered package adds no readable skill until it is installed.
  EXPECT_EQ(outcome(op(K::skills)), "ok []");
  const auto listed = op(K::skill_packages);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1U);
  const std::string digest = (*listed)[0]["digest"].get<std::string>();
  EXPECT_EQ((*listed)[0]["installed_version"], nullptr);
  // Pins the number of keys in a view, so adding or dropping one fails here.
  EXPECT_EQ((*listed)[0].size(), 12U);

  // A digest that differs from the current one is refused, and the right digest still installs
  // afterwards.
  EXPECT_EQ(outcome(op(K::skill_package_install, Json{{"id", "qiv.notes"}, {"digest", "0"}})),
            "Skill package changed; review the current version");
  const auto installed = op(K::skill_package_install, Json{{"id", "qiv.notes"}, {"digest", digest}});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ((*installed)["installed"], true);
  EXPECT_EQ(outcome(op(K::skills)),
            R"(ok [{"name":"notes","description":"Keep notes.","scope":"store","chat":true,"package":"qiv.notes"}])");
  EXPECT_EQ((*op(K::skill_packages, Json{{"id", "qiv.notes"}}))["name"], "Notes");

  EXPECT_EQ(outcome(op(K::skill_package_remove, Json{{"id", "qiv.notes"}})), "ok {}");
  EXPECT_EQ(outcome(op(K::skills)), "ok []");
  // The id is a number here, which gets the answer for a package that is not installed rather than
  // a type error.
  EXPECT_EQ(outcome(op(K::skill_package_remove, Json{{"id", 7}})), "That skill package is not installed");
}

TEST_F(SkillArmsTest, AReceiptWithKeysOfALaterVersionLeavesItsPackageInstalled) {
  give_skills();
  const std::string digest = skills::package_digest(notes()).value();
  ASSERT_TRUE(op(K::skill_package_install, Json{{"id", "qiv.notes"}, {"digest", digest}}));
  auto stored = store::store_record_get(*store, "skill_package", "qiv.notes");
  // The outer check is for a failed read, the inner one for a record that is not there; both must
  // hold before the double dereference below.
  ASSERT_TRUE(stored && *stored);
  Json receipt = **stored;
  // Adds an unknown key at each of three depths: the receipt, its package and the package's skill.
  receipt["installed_by"] = "a later version";
  receipt["package"]["homepage"] = "https://example.com/notes";
  receipt["package"]["skills"][0]["license"] = "MIT";
  ASSERT_TRUE(store::store_record_put(*store, "skill_package", "qiv.notes", "store", receipt));

  const auto listed = op(K::skill_packages);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)[0]["installed"], true);
  // The added keys must not pass for a changed package.
  EXPECT_EQ((*listed)[0]["update_available"], false);
  EXPECT_EQ(outcome(op(K::skills)),
            R"(ok [{"name":"notes","description":"Keep notes.","scope":"store","chat":true,"package":"qiv.notes"}])");
  EXPECT_EQ(outcome(op(K::skill_package_remove, Json{{"id", "qiv.notes"}})), "ok {}");

  // A document with such a key is still refused: its digest would not cover it.
  Json source = rec::write_value(notes());
  source["homepage"] = "https://example.com/notes";
  EXPECT_NE(outcome(op(K::skill_packages, Json{{"source", print_json(source)}})).find("unknown field `homepage`"),
            std::string::npos);
}

TEST_F(SkillArmsTest, EachViewNamesWhereItsSkillComesFrom) {
  // Neither of these two files gives a name in its front matter, so the answers take "deploy" and
  // "tidy" from the folders.
  dir.write("notes/.agents/skills/deploy/SKILL.md", "---\ndescription: Ship it.\n---\n");
  dir.write("app-skills/tidy/SKILL.md", "---\ndescription: Tidy up.\n---\n");
  auto own = std::make_shared<runtime::Engine>(store, runtime::EngineServices::of_store(store));
  // The third member lists the folders whose skills get the scope "builtin". Only "tidy" is in the
  // last list, so "notes" now shows `chat` false although it is installed.
  resource_services(*host).skills = std::make_shared<const skills::SkillHome>(
      skills::SkillHome{own, {notes()}, {dir.path() / "app-skills"}, {"tidy"}});
  const auto installed = op(K::skill_package_install, Json{{"id", "qiv.notes"},
                                                            {"digest", skills::package_digest(notes()).value()}});
  ASSERT_TRUE(installed) << installed.error();
  // A skill of no package has no "package" key.
  EXPECT_EQ(outcome(op(K::skills)),
            R"(ok [{"name":"deploy","description":"Ship it.","scope":"project","chat":false},)"
            R"({"name":"notes","description":"Keep notes.","scope":"store","chat":false,"package":"qiv.notes"},)"
            R"({"name":"tidy","description":"Tidy up.","scope":"builtin","chat":true}])");
}

TEST_F(SkillArmsTest, ADocumentIsPreviewedThenInstalledAsSeen) {
  give_skills();
  skills::SkillPackage own = notes();
  own.id = "team.diary";
  own.skills[0].name = "diary";
  // The name in the front matter changes along with the skill's own name, so the two still agree.
  own.skills[0].files["SKILL.md"] = "---\nname: diary\ndescription: Keep a diary.\n---\n";
  const std::string source = rec::write_text(own);
  const auto preview = op(K::skill_packages, Json{{"source", source}});
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ((*preview)["package"]["id"], "team.diary");
  // A source that is not text reads as the empty document.
  EXPECT_FALSE(op(K::skill_packages, Json{{"source", 3}}));
  const auto installed =
      op(K::skill_package_install, Json{{"source", source}, {"digest", (*preview)["digest"]}});
  ASSERT_TRUE(installed) << installed.error();
  // The package came from a document and is not among those the SkillHome offers, so it is
  // installed but not available.
  EXPECT_EQ((*installed)["available"], false);
  const auto views = op(K::skill_packages);
  // The offered package is listed first although it is not installed, then the one installed from
  // the document.
  ASSERT_EQ(views->size(), 2U);
  EXPECT_EQ((*views)[1]["id"], "team.diary");
}

}  // namespace
}  // namespace qiv::ui
