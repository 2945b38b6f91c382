// The local project of an origin project, made once, in a real store.
#include "qiv/ui/chat/held_origin.hpp"

#include <gtest/gtest.h>

#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/temp_dir.hpp"
#include "qiv/ui/error_test_support.hpp"

namespace qiv::ui {
namespace {

class HeldOriginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::store_open(dir_.path() / "store");
    ASSERT_TRUE(opened) << opened.error().full_text();
    store_ = std::move(*opened);
  }

  void project(std::string name, std::optional<std::string> parent = std::nullopt) {
    Project p = Project::make(std::move(name), "");
    p.parent = std::move(parent);
    ASSERT_TRUE(store::store_project_put(*store_, p));
  }

  std::string made(std::string_view origin_project, std::string_view name) {
    auto p = held_origin_project(*store_, "rt", origin_project, name);
    EXPECT_TRUE(p) << (p ? "" : p.error().full_text());
    return p ? p->name : "";
  }

  qiv::testing::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(HeldOriginTest, NamesAreMadeUniqueAmongTopLevelProjectsByteForByte) {
  project("Notes");
  project("Notes 2");
  project("Sub", "parent-id");
  project("Project");
  project("project");
  struct Case {
    std::string origin_project, name, want;
  };
  const std::vector<Case> cases = {
      {"a", " Notes ", "Notes 3"}, {"b", "Sub", "Sub"},           {"c", "notes", "notes"},
      {"d", "  ", "project 2"},    {"e", "\u3000Notes", "Notes 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(made(c.origin_project, c.name), c.want) << c.origin_project;
}

TEST_F(HeldOriginTest, TheSameOriginProjectGetsTheSameProjectUntilItIsGone) {
  auto first = held_origin_project(*store_, "rt", "p1", "Work");
  ASSERT_TRUE(first);
  auto again = held_origin_project(*store_, "rt", "p1", "Renamed");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, first->id);
  auto record = store::store_record_get(*store_, kHeldOriginKind, "rt:p1");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((**record).dump(), R"({"project":")" + first->id + R"(","origin":"rt","origin_project":"p1"})");

  // The record names a project the store no longer has.
  ASSERT_TRUE(store::store_record_put(*store_, kHeldOriginKind, "rt:p1", "rt", Json{{"project", "gone"}}));
  auto remade = held_origin_project(*store_, "rt", "p1", "Work");
  ASSERT_TRUE(remade);
  EXPECT_NE(remade->id, first->id);
  EXPECT_EQ(remade->name, "Work 2");
  record = store::store_record_get(*store_, kHeldOriginKind, "rt:p1");
  EXPECT_EQ((**record)["project"], remade->id);
}

TEST_F(HeldOriginTest, AnOriginCannotReachAnotherOriginsProject) {
  auto theirs = held_origin_project(*store_, "a", "b:c", "Theirs");
  ASSERT_TRUE(theirs);
  // "a:b" + ":" + "c" would be the same key.
  auto mine = held_origin_project(*store_, "a:b", "c", "Mine");
  ASSERT_FALSE(mine);
  EXPECT_EQ(mine.error(), "the origin `a:b` holds \":\"");
  auto listed = store::store_project_list(*store_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace qiv::ui
