/*
 * Runs the folder lookup against a real store in a fixture directory and the content classifier
 * against short samples. The lookup tests first store projects with chosen parents and folders,
 * then compare the returned path or error text and look at the disk, because creating a folder, or
 * refusing to, is part of the result. File modes are checked separately, under a known umask.
 */
#include "qiv/runtime/engine/workspace.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::runtime {
namespace {

using testing::StoreFixture;

Project project(std::string id, std::optional<std::string> parent = std::nullopt,
                std::optional<std::string> workspace = std::nullopt) {
  Project p = Project::make("name " + id, "");
  p.id = std::move(id);
  p.parent = std::move(parent);
  p.workspace = std::move(workspace);
  return p;
}

TEST(ProjectWorkspaceTest, FolderOfAProject) {
  StoreFixture fx;
  const auto root = fx.store->root();
  const auto own = (fx.dir / "own").string();
  const auto shared = (fx.dir / "shared").string();
  const auto gone = (fx.dir / "gone").string();
  // Only `shared` is made beforehand: `own` has to be created by the call, and `gone` has to stay
  // absent.
  std::filesystem::create_directories(shared);
  std::vector<Project> projects = {
      project("solo", std::nullopt, own),
      project("top", std::nullopt, shared),
      project("kid", "top"),
      project("lost-top", std::nullopt, gone),
      project("lost-kid", "lost-top"),
      project("kid-own-gone", "top", gone),
      project("orphan", "missing-parent"),
  };
  // A chain: c9 -> c8 -> ... -> c1 -> c0, none with a workspace.
  for (int i = 0; i <= 9; ++i) {
    projects.push_back(project("c" + std::to_string(i), i == 0 ? std::nullopt
                                                               : std::optional("c" + std::to_string(i - 1))));
  }
  // Projects without a parent are stored first. The second pass keeps the list's order, so c1 is
  // stored before c2; the parent of "orphan" is never stored.
  for (const auto& p : projects) {
    if (!p.parent) {
      ASSERT_TRUE(store::store_project_put(*fx.store, p).has_value());
    }
  }
  for (const auto& p : projects) {
    if (p.parent) {
      ASSERT_TRUE(store::store_project_put(*fx.store, p).has_value());
    }
  }

  struct Case {
    std::string id;
    std::string expect;  // the folder, or the error text
  };
  // From c9 the eight reads reach c1, and its id names the folder although c0 lies above it.
  // "kid-own-gone" shows that a project's own recorded folder wins even when it is missing: the
  // call fails and does not fall back to the parent's `shared`. Ids of 128 and 129 bytes sit on
  // either side of the length limit.
  const std::vector<Case> cases = {
      {"solo", own},
      {"kid", shared},
      {"lost-kid", "io: " + gone + " is not there"},
      {"kid-own-gone", "io: " + gone + " is not there"},
      {"unrecorded", (root / "workspaces" / "unrecorded").string()},
      {"orphan", (root / "workspaces" / "missing-parent").string()},
      {"c9", (root / "workspaces" / "c1").string()},  // eight parent reads: c8 .. c1
      {std::string(128, 'x'), (root / "workspaces" / std::string(128, 'x')).string()},
      {"", "io: a project id cannot name a workspace folder: \"\""},
      {".", "io: a project id cannot name a workspace folder: \".\""},
      {"..", "io: a project id cannot name a workspace folder: \"..\""},
      {"../etc", "io: a project id cannot name a workspace folder: \"../etc\""},
      {"a\\b", "io: a project id cannot name a workspace folder: \"a\\\\b\""},
      {std::string("a\0b", 3), "io: a project id cannot name a workspace folder: \"a\\u0000b\""},
      {std::string(129, 'x'), "io: a project id cannot name a workspace folder: \"" + std::string(129, 'x') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto folder = project_workspace(*fx.store, c.id);
    if (c.expect.starts_with("io: ")) {
      ASSERT_FALSE(folder.has_value());
      EXPECT_EQ(folder.error().message(), c.expect);
    } else {
      ASSERT_TRUE(folder.has_value()) << folder.error().message();
      EXPECT_EQ(folder->string(), c.expect);
      EXPECT_TRUE(std::filesystem::is_directory(*folder));
    }
  }
  // The refused calls must leave nothing behind, neither the missing recorded folder nor one named
  // by "../etc".
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "etc"));
}

// Project files are the person's own: every folder made for a project is
// 0700 whatever the umask; one that was there already is left as it is.
TEST(ProjectWorkspaceTest, FoldersItMakesArePrivate) {
  // Under this umask a folder made with the usual 0777 would end up 0755, so finding 0700 shows
  // that the mode was chosen on purpose.
  const mode_t old_mask = ::umask(022);
  StoreFixture fx;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  const auto mode_of = [](const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  std::filesystem::create_directories(fx.dir / "there");
  std::filesystem::permissions(fx.dir / "there", std::filesystem::perms(0755));
  // None of docs, docs/QIV and docs/QIV/own exists yet, so one call has to make three levels, each
  // of them private.
  ASSERT_TRUE(store::store_project_put(*fx.store, project("own", std::nullopt, (fx.dir / "docs/QIV/own").string())));
  ASSERT_TRUE(store::store_project_put(*fx.store, project("there", std::nullopt, (fx.dir / "there").string())));
  for (const char* id : {"own", "unrecorded", "there"}) ASSERT_TRUE(project_workspace(*fx.store, id)) << id;
  ::umask(old_mask);
  for (const auto& made : {fx.dir / "docs", fx.dir / "docs/QIV", fx.dir / "docs/QIV/own",
                           fx.store->root() / "workspaces", fx.store->root() / "workspaces/unrecorded"}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_EQ(mode_of(fx.dir / "there"), 0755u);
}

TEST(ArtifactKindGuessTest, Kinds) {
  struct Case {
    std::string content;
    std::string kind;
  };
  // "123" is valid JSON but starts with neither bracket, so it is text. "[1] trailing" starts like
  // an array but does not parse as a whole. Spaces alone are text, since only content of zero
  // bytes is a blob.
  const std::vector<Case> cases = {
      {"", "blob"},          {"   ", "text"}, {"\n[1, 2]", "json"},  {R"({"a": 1})", "json"},
      {"{not json", "text"}, {"123", "text"}, {"\xFF\xFE", "binary"}, {"[1] trailing", "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(artifact_kind_text(artifact_kind_guess(c.content)), c.kind);
  }
}

}  // namespace
}  // namespace qiv::runtime
