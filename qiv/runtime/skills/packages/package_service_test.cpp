/*
 * Runs the package service against a store and engine made by a fixture, with two reviewed
 * packages and no built-in skills. The tests call the public functions, then look behind them: at
 * the records through the sqlite3 program, at the content folders on disk and at the captured log.
 * Some tests edit or insert records directly to reach states that the service would refuse to
 * create. Packages are rebuilt from the same arguments wherever a test needs the same digest
 * again.
 */
#include "qiv/runtime/skills/packages/package_service.hpp"

#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "qiv/runtime/engine/engine_test_support.hpp"
#include "qiv/runtime/skills/packages/content_folder.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/store/records.hpp"
#include "qiv/testing/log_capture.hpp"
#include "qiv/testing/subprocess.hpp"

namespace qiv::runtime::skills {
namespace {

namespace fs = std::filesystem;

// Builds a package of one skill with one SKILL.md. Changing `text` changes the content, and so the
// digest, while id, skill name and version stay the same.
SkillPackage package_of(std::string id, std::string skill, std::string text = "Steps.") {
  return SkillPackage{.id = std::move(id),
                      .name = "Package " + skill,
                      .summary = "",
                      .publisher = "QIV",
                      .version = "1",
                      .skills = {PackagedSkill{skill, {{"SKILL.md", "---\nname: " + skill +
                                                                      "\ndescription: does " + skill + "\n---\n" + text}}}}};
}

// `value()` throws if no digest can be made, which fails the test at that point.
std::string digest_of(const SkillPackage& p) { return package_digest(p).value(); }

class SkillPackages : public ::testing::Test {
 protected:
  SkillPackages() {
    // The order matters: tests use `reviewed_[0]` for qiv.writing and `reviewed_[1]` for
    // qiv.delivery. EXPECT is used because gtest's ASSERT macros cannot return from a constructor.
    EXPECT_TRUE(skill_package_register(reviewed_, package_of("qiv.writing", "writing")));
    EXPECT_TRUE(skill_package_register(reviewed_, package_of("qiv.delivery", "delivery")));
  }
  // Built anew at each call, because the shelf holds spans and tests replace or append to
  // `reviewed_`.
  PackageShelf shelf() const { return {*engine_, reviewed_, built_in_}; }
  fs::path packages() const { return fx_.store->root() / std::string(kPackagesFolder); }
  // Passes the package's own digest, so the digest check succeeds and any error comes from a later
  // step.
  std::expected<PackageView, std::string> install(const SkillPackage& p) {
    return skill_package_install_files(shelf(), "p", p, digest_of(p));
  }
  // The reference points into `views`; with a temporary list it must be used within the same
  // expression.
  const PackageView& view(const std::vector<PackageView>& views, std::string_view id) {
    const auto found = std::ranges::find(views, id, &PackageView::id);
    EXPECT_NE(found, views.end()) << id;
    return *found;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    const auto views = skill_package_views(shelf()).value();
    for (const auto& v : views) out.push_back(v.id);
    return out;
  }
  // Runs the statement in a separate sqlite3 process on the store's database file. Its output puts
  // "|" between columns and ends each row with a newline, which the expected strings rely on.
  std::string sql(const std::string& statement) const {
    qiv::testing::RunOptions options;
    options.stdin_text = statement;
    const auto ran = qiv::testing::run_program("/usr/bin/sqlite3", {(fx_.store->root() / "meta.db").string()}, options);
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    return ran.out;
  }

  // Declared before `engine_`, which is initialised from it; members are destroyed in reverse
  // order, so the fixture also outlives this reference to the engine.
  testing::StoreFixture fx_;
  std::shared_ptr<Engine> engine_ = fx_.engine();
  std::vector<SkillPackage> reviewed_;
  std::vector<fs::path> built_in_;
};

TEST_F(SkillPackages, InstallReinstallUpdateAndRemove) {
  // A copy, because `reviewed_[0]` is replaced below and the old digest is still needed
  // afterwards.
  const SkillPackage writing = reviewed_[0];
  const auto first = skill_package_install_reviewed(shelf(), "p", "qiv.writing", digest_of(writing));
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->installed);
  EXPECT_TRUE(first->available);
  EXPECT_EQ(first->installed_version, "1");
  EXPECT_FALSE(first->error);
  // JSON true comes out of json_extract as 1. The exact text also proves that there is a single
  // package record.
  EXPECT_EQ(sql("SELECT id, scope, json_extract(json, '$.active'), json_extract(json, '$.digest') FROM records "
                "WHERE kind = 'skill_package';"),
            "qiv.writing|store|1|" + digest_of(writing) + "\n");
  const auto installed = skill_packages_installed_list(*fx_.store).value();
  ASSERT_EQ(installed.size(), 1U);
  // The content folder's name is the digest itself, directly under the packages folder.
  EXPECT_EQ(installed[0].folder, packages() / digest_of(writing));
  // The installed skill joins the project's catalogue as a skill of all projects.
  const auto folders = skill_folders_for_project(*engine_, "p", {});
  const auto catalogue = skill_catalogue_load(folders);
  ASSERT_EQ(catalogue.size(), 1U);
  EXPECT_EQ(catalogue[0].name, "writing");
  EXPECT_EQ(catalogue[0].source, SkillSource::shared);
  EXPECT_EQ(skill_rows_of(catalogue, {}, installed)[0].package, "qiv.writing");

  // Installing the same content again reuses the folder.
  const auto again = skill_package_install_reviewed(shelf(), "p", "qiv.writing", digest_of(writing));
  ASSERT_TRUE(again) << again.error();
  // Comparing the written text checks the serialised fields of both views at once.
  EXPECT_EQ(rec::write_text(*again), rec::write_text(*first));

  // A program update changes the package: an update is offered until installed.
  reviewed_[0] = package_of("qiv.writing", "writing", "Better steps.");
  // The shelf's digest now differs from the receipt's, which is what raises `update_available`.
  reviewed_[0].version = "2";
  EXPECT_TRUE(view(skill_package_views(shelf()).value(), "qiv.writing").update_available);
  // The shelf now holds the new content, so the digest of the old one no longer matches.
  EXPECT_EQ(skill_package_install_reviewed(shelf(), "p", "qiv.writing", digest_of(writing)).error(),
            "Skill package changed; review the current version");
  const auto updated = skill_package_install_reviewed(shelf(), "p", "qiv.writing", digest_of(reviewed_[0]));
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_FALSE(updated->update_available);
  EXPECT_EQ(updated->installed_version, "2");
  // An update adds a folder under the new digest and leaves the old one standing.
  EXPECT_TRUE(fs::is_directory(packages() / digest_of(writing)));

  ASSERT_TRUE(skill_package_uninstall(shelf(), "qiv.writing"));
  const auto after = skill_package_views(shelf()).value();
  const PackageView removed = view(after, "qiv.writing");
  EXPECT_FALSE(removed.installed);
  EXPECT_TRUE(removed.available);
  EXPECT_TRUE(skill_packages_installed_list(*fx_.store).value().empty());
  // The inactive receipt is still found, so removing twice is no error.
  EXPECT_TRUE(skill_package_uninstall(shelf(), "qiv.writing"));
  EXPECT_TRUE(fs::is_directory(packages() / digest_of(reviewed_[0])));
  // The removed package can still be read, since neither its receipt nor its folder went away.
  EXPECT_EQ(skill_package_installed_get(*fx_.store, "qiv.writing").value(), reviewed_[0]);
  // Unlike the removed package, this id has no receipt at all, hence the error.
  EXPECT_EQ(skill_package_uninstall(shelf(), "qiv.never").error(), "That skill package is not installed");
  EXPECT_EQ(skill_package_installed_get(*fx_.store, "qiv.never").error(), "That skill package is not installed");
  // The id lookup fails first, so the digest "x" is not compared with anything.
  EXPECT_EQ(skill_package_install_reviewed(shelf(), "p", "qiv.never", "x").error(),
            "No reviewed skill package with that id");
}

TEST_F(SkillPackages, AReceiptReadsBackAsWrittenAndNeedsEveryField) {
  const SkillPackage& writing = reviewed_[0];
  ASSERT_TRUE(install(writing));
  const Receipt written{.schema_version = 1, .package = writing, .digest = digest_of(writing), .active = true};
  EXPECT_EQ(skill_package_receipts(*fx_.store).value(), std::vector<Receipt>{written});
  // The stored JSON must equal the written text byte for byte, which fixes the field names and
  // order as well as the values.
  EXPECT_EQ(sql("SELECT json FROM records WHERE kind = 'skill_package';"), rec::write_text(written) + "\n");

  // A missing field must fail the read rather than fall back to a default, or a damaged receipt
  // could pass as inactive.
  sql("UPDATE records SET json = json_remove(json, '$.active') WHERE kind = 'skill_package';");
  const auto unread = skill_package_receipts(*fx_.store);
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().find("missing field `active`"), std::string::npos) << unread.error();

  // A turn's catalogue then holds no package, and says why once.
  qiv::testing::LogCapture log("warn");
  const auto folders = skill_folders_for_project(*engine_, "p", {});
  // The folder list is still returned, just without package folders, so unreadable receipts do not
  // cost a turn its other skills.
  EXPECT_TRUE(std::ranges::none_of(folders, &SkillFolder::package));
  const std::string text = log.text();
  EXPECT_NE(text.find("Installed skill packages could not be read"), std::string::npos) << text;
  EXPECT_NE(text.find("qiv_runtime::skills"), std::string::npos) << text;
  EXPECT_NE(text.find("missing field `active`"), std::string::npos) << text;
}

TEST_F(SkillPackages, ATurnsCatalogueTakesRootsInOrderAndTheFirstOfANameWins) {
  Project project = Project::make("Site", "");
  project.workspace = (fx_.dir / "site").string();
  ASSERT_TRUE(store::store_project_put(*fx_.store, project));
  fx_.dir.write("site/.agents/skills/review/SKILL.md", "---\ndescription: project review\n---\nProject steps.\n");
  fx_.dir.write("site/.agents/skills/beta/SKILL.md", "---\ndescription: project beta\n---\n");
  fx_.dir.write("site/.agents/skills/alpha/SKILL.md", "---\ndescription: project alpha\n---\n");
  fx_.dir.write("store/skills/gamma/SKILL.md", "---\ndescription: store gamma\n---\n");
  fx_.dir.write("extra/aardvark/SKILL.md", "---\ndescription: extra aardvark\n---\n");
  fx_.dir.write("extra/gamma/SKILL.md", "---\ndescription: extra gamma\n---\n");
  // `install` checks names against project "p", not against the Site project made above, so this
  // review package is accepted although Site has a review skill of its own.
  ASSERT_TRUE(install(package_of("team.review", "review", "Package steps.")));
  ASSERT_TRUE(install(package_of("team.notes", "notes")));
  const std::vector<fs::path> extra{fx_.dir / "extra"};

  const auto folders = skill_folders_for_project(*engine_, project.id, extra);
  std::vector<std::pair<fs::path, SkillSource>> roots;
  for (const SkillFolder& f : folders) roots.emplace_back(f.path, f.source);
  const auto digest_folder = [&](const SkillPackage& p) { return packages() / digest_of(p); };
  // The project's folder comes first, then the store's shared skills, then the installed packages
  // in store order, and the extra folder last.
  EXPECT_EQ(roots, (std::vector<std::pair<fs::path, SkillSource>>{
                       {fx_.dir / "site" / ".agents" / "skills", SkillSource::project},
                       {fx_.store->root() / "skills", SkillSource::shared},
                       {digest_folder(package_of("team.review", "review", "Package steps.")), SkillSource::shared},
                       {digest_folder(package_of("team.notes", "notes")), SkillSource::shared},
                       {fx_.dir / "extra", SkillSource::built_in}}));

  const auto catalogue = skill_catalogue_load(folders);
  std::vector<std::string> seen;
  for (const Skill& skill : catalogue) seen.push_back(skill.name + "=" + skill.description);
  // Root order outranks name order: aardvark comes last because its root does, while alpha, beta
  // and review are sorted within theirs. The project's review hides the package's, and the store's
  // gamma hides the extra one.
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha=project alpha", "beta=project beta", "review=project review",
                                            "gamma=store gamma", "notes=does notes", "aardvark=extra aardvark"}));

  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> chosen;
  };
  // "*" chooses all skills when it is the exact entry; with a leading space it matches nothing.
  // Names are case-sensitive, and an empty list chooses none.
  const std::vector<Case> cases = {
      {{"*"}, {"alpha", "beta", "review", "gamma", "notes", "aardvark"}},
      {{" *"}, {}},
      {{"Review"}, {}},
      {{"review", "aardvark"}, {"review", "aardvark"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> chosen;
    for (const Skill& skill : agent_skills_choose(catalogue, c.names)) chosen.push_back(skill.name);
    EXPECT_EQ(chosen, c.chosen) << (c.names.empty() ? "(none)" : c.names[0]);
  }
}

TEST_F(SkillPackages, AnOperationHoldingTheLockExcludesAnotherAtOnce) {
  // Made beforehand because the lock function creates the lock file but not its folder.
  const fs::path folder = skill_package_dir_ensure(fx_.store->root(), kPackagesFolder).value();
  {
    // Another thread of this process holds it.
    auto held = skill_package_operation_lock(folder);
    ASSERT_TRUE(held) << held.error();
    std::expected<PackageView, std::string> got;
    // Joined while `held` is alive: an install that waited for the lock would hang here instead of
    // returning the error.
    std::thread([&] { got = install(reviewed_[0]); }).join();
    EXPECT_EQ(got.error(), "Another skill package operation is running");
    // The holding thread is refused as well, because uninstall opens the lock file anew and the
    // lock belongs to the first opening.
    EXPECT_EQ(skill_package_uninstall(shelf(), "qiv.writing").error(), "Another skill package operation is running");
  }
  // Leaving the block closed the descriptor, so the lock is free again.
  ASSERT_TRUE(install(reviewed_[0]));

  // Another process holds it.
  int ready[2];
  // Two pipes order the processes: the child reports on `ready` once it has tried the lock, then
  // keeps it until a byte arrives on `release`.
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child opens the file itself, so the lock belongs to its own open file description and
    // not to one shared with the parent. The file exists from the install above, so O_CREAT is not
    // needed.
    const int fd = ::open((folder / "operation.lock").c_str(), O_RDWR);
    char byte = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has tried the lock; without this wait the install below could run first
  // and succeed.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(install(reviewed_[0]).error(), "Another skill package operation is running");
  (void)!::write(release[1], "x", 1);
  // The child's exit is what closes its descriptor and drops the lock, so it must be waited for
  // before the last install.
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(install(reviewed_[0]));
}

TEST_F(SkillPackages, ALockFileThatIsAFolderIsRefused) {
  // Creates the packages folder too. Opening a directory for writing fails with EISDIR, which the
  // service reports as an invalid lock.
  fs::create_directories(packages() / "operation.lock");
  EXPECT_EQ(install(reviewed_[0]).error(), "Invalid skill package operation lock");
}

TEST_F(SkillPackages, NameClashesWriteNothing) {
  const fs::path workspace = engine_->project_workspace("p").value();
  fs::create_directories(workspace / ".agents" / "skills");
  // A plain file cannot load as a skill, so this reaches the check on directory entries rather
  // than the one on loaded names.
  std::ofstream(workspace / ".agents" / "skills" / "writing") << "a file is enough";
  EXPECT_EQ(install(reviewed_[0]).error(), "A skill named writing already exists; nothing was replaced");
  // The clash check runs before the content folder and the receipt are written, so neither may
  // exist.
  EXPECT_EQ(sql("SELECT count(*) FROM records WHERE kind = 'skill_package';"), "0\n");
  EXPECT_FALSE(fs::exists(packages() / digest_of(reviewed_[0])));

  // Two imports sharing a skill name: the second waits for the first's removal.
  const SkillPackage a = package_of("team.a", "review");
  // A different id and text but the same skill name, so the name alone causes the refusal.
  const SkillPackage b = package_of("team.b", "review", "Other steps.");
  ASSERT_TRUE(install(a));
  EXPECT_EQ(install(b).error(), "A skill named review already exists; nothing was replaced");
  // Removal makes the receipt inactive, and inactive receipts hold no names.
  ASSERT_TRUE(skill_package_uninstall(shelf(), "team.a"));
  EXPECT_TRUE(install(b));
}

TEST_F(SkillPackages, AnImportCannotTakeAnApplicationPackagesId) {
  const SkillPackage other = package_of("qiv.writing", "writing", "Not the reviewed text.");
  const std::string doc = rec::write_text(other);
  // The digest does match the imported document; the refusal comes from comparing it with the
  // reviewed package of that id.
  EXPECT_EQ(skill_package_import_install(shelf(), "p", doc, digest_of(other)).error(),
            "An application package already owns this id");
  const std::string same = rec::write_text(reviewed_[0]);
  // Identical content has the same digest, so the import is allowed under the reviewed id.
  EXPECT_TRUE(skill_package_import_install(shelf(), "p", same, digest_of(reviewed_[0])));
}

TEST_F(SkillPackages, AnEditedReceiptStopsEveryOperationUntilRepaired) {
  ASSERT_TRUE(install(reviewed_[0]));
  // Changes the package inside the receipt but not the recorded digest, so the recomputed digest
  // no longer agrees.
  sql("UPDATE records SET json = json_set(json, '$.package.version', '9') WHERE kind = 'skill_package';");
  const std::string message = "Invalid skill package receipt; existing data was preserved";
  EXPECT_EQ(skill_package_views(shelf()).error(), message);
  // Installing an unrelated package fails too, because the whole receipt list is read before
  // anything is written.
  EXPECT_EQ(install(reviewed_[1]).error(), message);
  EXPECT_EQ(skill_package_uninstall(shelf(), "qiv.writing").error(), message);
  EXPECT_EQ(skill_packages_installed_list(*fx_.store).error(), message);
  // Putting the version back makes the digest match again, leaving schema version 2 as the sole
  // cause of the next error.
  sql("UPDATE records SET json = json_set(json, '$.schema_version', 2, '$.package.version', '1') "
      "WHERE kind = 'skill_package';");
  EXPECT_EQ(skill_package_views(shelf()).error(), message);
}

TEST_F(SkillPackages, ReceiptsAreLimitedTo128) {
  for (int i = 0; i < 128; ++i) {
    const SkillPackage p = package_of("team.p" + std::to_string(i), "s" + std::to_string(i));
    // Written straight to the store, inactive and without content folders, which shows that
    // removed packages count toward the limit.
    ASSERT_TRUE(store::store_record_put(*fx_.store, "skill_package", p.id, "store",
                                        rec::write_value(Receipt{1, p, digest_of(p), false})));
  }
  // 128 receipts are present and none is for qiv.writing, so a new record would be the 129th.
  EXPECT_EQ(install(reviewed_[0]).error(), "Skill package receipt limit reached; nothing was installed");
  // team.p7 already has a receipt, so its record is replaced and the count stays at 128.
  EXPECT_TRUE(install(package_of("team.p7", "s7")));
  const SkillPackage extra = package_of("team.extra", "extra");
  // Put in directly because the service would refuse it; with 129 records even listing fails.
  ASSERT_TRUE(store::store_record_put(*fx_.store, "skill_package", extra.id, "store",
                                      rec::write_value(Receipt{1, extra, digest_of(extra), false})));
  EXPECT_EQ(skill_package_views(shelf()).error(), "Too many installed skill packages");
}

TEST_F(SkillPackages, ViewsListApplicationPackagesThenImportsByLastWrite) {
  ASSERT_TRUE(install(package_of("team.b", "bee")));
  ASSERT_TRUE(install(package_of("team.a", "ay")));
  ASSERT_TRUE(install(reviewed_[1]));
  // Reviewed packages keep registration order whether installed or not: qiv.delivery was installed
  // last yet comes second. The imports follow in the order their receipts were written.
  EXPECT_EQ(ids(), (std::vector<std::string>{"qiv.writing", "qiv.delivery", "team.b", "team.a"}));
  // Reinstalling rewrites team.b's receipt, which moves it behind team.a.
  ASSERT_TRUE(install(package_of("team.b", "bee")));
  EXPECT_EQ(ids(), (std::vector<std::string>{"qiv.writing", "qiv.delivery", "team.a", "team.b"}));
  const auto views = skill_package_views(shelf()).value();
  // team.a is known from its receipt alone; the shelf does not offer it.
  EXPECT_FALSE(view(views, "team.a").available);
  EXPECT_TRUE(view(views, "qiv.delivery").installed);
  EXPECT_FALSE(view(views, "qiv.writing").installed);
}

TEST_F(SkillPackages, ADamagedContentFolderNeedsAttention) {
  ASSERT_TRUE(install(reviewed_[0]));
  // Adds a file the package does not contain and leaves its own files alone, so extra content by
  // itself must fail verification.
  std::ofstream(packages() / digest_of(reviewed_[0]) / "writing" / "notes.md") << "mine";
  const std::string message = "Skill package has unowned files; local data was preserved";
  // The damaged package is left out of the installed list, while its view remains and carries the
  // error.
  EXPECT_TRUE(skill_packages_installed_list(*fx_.store).value().empty());
  const auto views = skill_package_views(shelf()).value();
  EXPECT_EQ(view(views, "qiv.writing").error, message);
  // Reinstalling does not repair the folder: it reports the same error and leaves the added file
  // as it was.
  EXPECT_EQ(install(reviewed_[0]).error(), message);
  EXPECT_EQ(qiv::testing::read_file(packages() / digest_of(reviewed_[0]) / "writing" / "notes.md"), "mine");
}

TEST_F(SkillPackages, RegistrationRefusesDuplicatesAndMoreThan128) {
  // The skill name differs, so the repeated id alone causes the refusal.
  EXPECT_EQ(skill_package_register(reviewed_, package_of("qiv.writing", "other")).error(),
            "Duplicate or excessive skill package registration");
  EXPECT_EQ(skill_package_register(reviewed_, package_of("Bad", "x")).error(), "Invalid skill package id");
  // The fixture registered two packages, so the loop runs from 2 to 127 and brings the total to
  // 128.
  for (int i = reviewed_.size(); i < 128; ++i) {
    // These packages share the skill name x; registration compares ids, and skill names are
    // compared at install.
    ASSERT_TRUE(skill_package_register(reviewed_, package_of("more.p" + std::to_string(i), "x")));
  }
  EXPECT_EQ(skill_package_register(reviewed_, package_of("more.last", "x")).error(),
            "Duplicate or excessive skill package registration");
}

}  // namespace
}  // namespace qiv::runtime::skills
