/*
 * Installs, lists, checks and removes skill packages. A package's files sit in a folder found by
 * the package's digest, and a receipt record in the store holds a copy of the package, that digest
 * and whether it is active. Install and uninstall go through `lock_packages`, and keep its result
 * alive until the receipt is written. The listing functions read receipts without that lock.
 * Receipts enter through `skill_package_receipts`, which refuses the whole set if one is invalid,
 * so the later steps rely on each digest matching its package.
 */
#include "qiv/runtime/skills/packages/package_service.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "qiv/core/errno_text.hpp"
#include "qiv/core/log.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/skills/packages/content_folder.hpp"
#include "qiv/runtime/skills/skill.hpp"
#include "qiv/store/records.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::skills {

namespace fs = std::filesystem;

namespace {

// Receipts are written and listed under this kind and scope; changing either would leave the
// receipts already stored unfound.
constexpr std::string_view kKind = "skill_package";
constexpr std::string_view kScope = "store";
constexpr std::string_view kNotInstalled = "That skill package is not installed";

// The pointer is borrowed from the engine, which must outlive its use. An engine without a store
// gives an error rather than a null pointer.
std::expected<store::Store*, std::string> store_of(const Engine& engine) {
  const auto& store = engine.store();
  if (!store) return std::unexpected("this app was not opened on a store root; it has no skill packages");
  return store.get();
}

std::expected<fs::path, std::string> packages_folder(store::Store& store) {
  return skill_package_dir_ensure(store.root(), kPackagesFolder);
}

// The package id is the record's key, so installing, updating and removing one package rewrite one
// record.
PackageResult receipt_put(store::Store& store, const Receipt& receipt) {
  auto put = store::store_record_put(store, kKind, receipt.package.id, kScope, rec::write_value(receipt));
  if (!put) return std::unexpected(put.error().full_text());
  return {};
}

// Finds inactive receipts too, so callers that care must test `active` themselves. The result
// points into `receipts` and is valid while that storage is unchanged; null means no receipt has
// the id.
const Receipt* receipt_of(std::span<const Receipt> receipts, std::string_view id) {
  const auto found = std::ranges::find(receipts, id, [](const Receipt& r) -> const std::string& { return r.package.id; });
  return found == receipts.end() ? nullptr : &*found;
}

// Locates the folder by the receipt's digest, then compares it with the package copy in the same
// receipt, so the shelf's present version plays no part.
PackageResult receipt_folder_verifies(store::Store& store, const Receipt& receipt) {
  auto folder = skill_package_folder(store.root(), receipt.digest);
  if (!folder) return std::unexpected(std::move(folder).error());
  return skill_package_verify(receipt.package, *folder);
}

// An entry of that name in `parent`; an entry that is not there is no clash.
std::expected<bool, std::string> entry_exists(const fs::path& parent, std::string_view name) {
  const fs::path path = parent / name;
  struct stat st {};
  // lstat does not follow links, so even a dangling symlink counts as an entry holding the name.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(path.string() + ": " + errno_text(errno));
}

// Lists the reviewed packages first, in shelf order, then active receipts whose id the shelf
// lacks. One package whose digest cannot be made fails the whole list, while a damaged folder is
// reported in its own view.
std::expected<std::vector<PackageView>, std::string> views_of(const PackageShelf& shelf, store::Store& store,
                                                              std::span<const Receipt> receipts) {
  struct Candidate {
    // Points into the shelf or into `receipts`, so no package is copied; both outlive the
    // candidates.
    const SkillPackage* package;
    bool available;
  };
  std::vector<Candidate> candidates;
  for (const SkillPackage& package : shelf.reviewed) candidates.push_back({&package, true});
  for (const Receipt& receipt : receipts) {
    if (!receipt.active) continue;
    // When the shelf has the id, its package supplies the view and the receipt supplies the
    // installed state. With version 2 on the shelf and 1 in the receipt, `version` is "2" and
    // `installed_version` is "1".
    const bool known = std::ranges::any_of(candidates, [&](const Candidate& c) { return c.package->id == receipt.package.id; });
    if (!known) candidates.push_back({&receipt.package, false});
  }
  std::vector<PackageView> views;
  for (const Candidate& candidate : candidates) {
    const SkillPackage& p = *candidate.package;
    auto digest = package_digest(p);
    if (!digest) return std::unexpected(std::move(digest).error());
    PackageView view{.id = p.id,
                     .name = p.name,
                     .summary = p.summary,
                     .publisher = p.publisher,
                     .version = p.version,
                     .digest = *digest,
                     .skills = {},
                     .installed = false,
                     .installed_version = std::nullopt,
                     .update_available = false,
                     .available = candidate.available,
                     .error = std::nullopt};
    for (const PackagedSkill& skill : p.skills) view.skills.push_back(skill.name);
    const Receipt* receipt = receipt_of(receipts, p.id);
    if (receipt && receipt->active) {
      view.installed = true;
      view.installed_version = receipt->package.version;
      // Content decides, not the version text: changed files under the same version still count as
      // an update. A package known just from its receipt is compared with itself, so this stays
      // false for it.
      view.update_available = receipt->digest != *digest;
      if (auto ok = receipt_folder_verifies(store, *receipt); !ok) view.error = std::move(ok).error();
    }
    views.push_back(std::move(view));
  }
  return views;
}

// The first clash of a packaged skill's name with skills already there.
PackageResult name_clash(const PackageShelf& shelf, store::Store& store, std::string_view project,
                         const SkillPackage& package, std::span<const Receipt> receipts) {
  std::vector<SkillFolder> folders;
  // An empty project skips the workspace, leaving the shared and built-in folders and the other
  // receipts to check.
  if (!project.empty()) {
    auto workspace = shelf.engine.project_workspace(project);
    if (!workspace) return std::unexpected(workspace.error().message());
    folders.push_back({*workspace / ".agents" / "skills", SkillSource::project});
  }
  folders.push_back({store.root() / "skills", SkillSource::shared});
  std::vector<Skill> gathered;
  for (const SkillFolder& folder : folders) {
    for (Skill& skill : skills_of_parent(folder.path, folder.source)) gathered.push_back(std::move(skill));
  }
  // Built-in folders are not added to `folders`, so they are compared by loaded skill name and not
  // by directory entry.
  for (const fs::path& folder : shelf.built_in) {
    for (Skill& skill : skills_of_parent(folder, SkillSource::built_in)) gathered.push_back(std::move(skill));
  }
  for (const PackagedSkill& skill : package.skills) {
    bool clash = false;
    for (const SkillFolder& folder : folders) {
      // An entry of the name is enough, whatever its type; the loaded skills below are a second,
      // separate check by skill name.
      auto exists = entry_exists(folder.path, skill.name);
      if (!exists) return std::unexpected(std::move(exists).error());
      clash = clash || *exists;
    }
    clash = clash || std::ranges::any_of(gathered, [&](const Skill& s) { return s.name == skill.name; });
    // The package's own receipt is passed over so that a reinstall or update does not clash with
    // itself, and an inactive receipt holds no names. If team.a is active with skill review,
    // team.b with review is refused until team.a is removed.
    clash = clash || std::ranges::any_of(receipts, [&](const Receipt& r) {
              return r.active && r.package.id != package.id &&
                     std::ranges::any_of(r.package.skills, [&](const PackagedSkill& s) { return s.name == skill.name; });
            });
    if (clash) return std::unexpected("A skill named " + skill.name + " already exists; nothing was replaced");
  }
  return {};
}

// The packages folder held under the operation lock, with the receipts read
// after taking it.
struct Locked {
  store::Store& store;
  fs::path packages;
  // Released when the struct is destroyed, so a caller must keep the whole struct until its last
  // write.
  OperationLock lock;
  std::vector<Receipt> receipts;
};

std::expected<Locked, std::string> lock_packages(const Engine& engine) {
  auto found = store_of(engine);
  if (!found) return std::unexpected(std::move(found).error());
  auto packages = packages_folder(**found);
  if (!packages) return std::unexpected(std::move(packages).error());
  auto lock = skill_package_operation_lock(*packages);
  if (!lock) return std::unexpected(std::move(lock).error());
  // Read earlier, the list could miss a receipt written by an operation that was just finishing,
  // and the limit and clash checks would then judge old data.
  auto receipts = skill_package_receipts(**found);
  if (!receipts) return std::unexpected(std::move(receipts).error());
  // Moving the lock leaves -1 in the local one, so its destructor does not close the descriptor
  // now held by the result.
  return Locked{**found, std::move(*packages), std::move(*lock), std::move(*receipts)};
}

}  // namespace

// Leaves `reviewed` unchanged on failure. Validation comes first, so an invalid package reports
// its own fault even when the list is full.
PackageResult skill_package_register(std::vector<SkillPackage>& reviewed, SkillPackage package) {
  if (auto valid = skill_package_validate(package); !valid) return valid;
  const bool taken = std::ranges::any_of(reviewed, [&](const SkillPackage& p) { return p.id == package.id; });
  if (taken || reviewed.size() >= kPackageLimit) {
    return std::unexpected("Duplicate or excessive skill package registration");
  }
  // This may move the vector's storage; a PackageShelf made earlier holds a span of the old
  // storage and must be built again.
  reviewed.push_back(std::move(package));
  return {};
}

// Closing the descriptor gives up the flock; -1 marks a lock that was moved from. The lock file
// itself stays in place for the next operation.
OperationLock::~OperationLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<OperationLock, std::string> skill_package_operation_lock(const fs::path& packages) {
  const fs::path path = packages / "operation.lock";
  // O_NOFOLLOW turns a symlink at this name into ELOOP, and a directory gives EISDIR. O_CLOEXEC
  // keeps a program started meanwhile from inheriting the descriptor and holding the lock on.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP || errno == EISDIR) return std::unexpected("Invalid skill package operation lock");
    return std::unexpected(path.string() + ": " + errno_text(errno));
  }
  // Owned from here, so each return below closes the descriptor.
  OperationLock lock(fd);
  struct stat own {};
  struct stat opened {};
  // The open can also succeed on something like a FIFO, so the descriptor must prove to be a
  // regular file and the path must not have become a link.
  if (::lstat(path.c_str(), &own) != 0 || S_ISLNK(own.st_mode) || ::fstat(fd, &opened) != 0 ||
      !S_ISREG(opened.st_mode)) {
    return std::unexpected("Invalid skill package operation lock");
  }
  // The lock belongs to the open file description, and each call opens its own, which is why two
  // threads of one process exclude each other. LOCK_NB makes a held lock an immediate error
  // instead of a wait.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected("Another skill package operation is running");
    return std::unexpected(path.string() + ": " + errno_text(errno));
  }
  return lock;
}

std::expected<std::vector<Receipt>, std::string> skill_package_receipts(store::Store& store) {
  auto listed = store::store_record_list(store, kKind, kScope);
  if (!listed) return std::unexpected(listed.error().full_text());
  // Inactive receipts count too: 128 records pass and 129 fail.
  if (listed->size() > kPackageLimit) return std::unexpected("Too many installed skill packages");
  std::vector<Receipt> receipts;
  for (const Json& value : *listed) {
    auto receipt = rec::read<Receipt>(value);
    if (!receipt) return std::unexpected(std::move(receipt).error().message);
    // Computed afresh from the stored package, so a record edited without a matching digest is
    // caught.
    auto digest = package_digest(receipt->package);
    if (!digest) return std::unexpected(std::move(digest).error());
    // The digest is made from the package alone, so the schema version needs its own test.
    if (receipt->schema_version != 1 || *digest != receipt->digest) {
      return std::unexpected("Invalid skill package receipt; existing data was preserved");
    }
    receipts.push_back(std::move(*receipt));
  }
  return receipts;
}

std::expected<std::vector<InstalledPackage>, std::string> skill_packages_installed_list(store::Store& store) {
  auto receipts = skill_package_receipts(store);
  if (!receipts) return std::unexpected(std::move(receipts).error());
  return skill_packages_installed_of(store, *receipts);
}

// A damaged or unreachable folder drops just that package, with a warning, so the others remain
// usable.
std::vector<InstalledPackage> skill_packages_installed_of(store::Store& store, std::span<const Receipt> receipts) {
  std::vector<InstalledPackage> out;
  for (const Receipt& receipt : receipts) {
    if (!receipt.active) continue;
    auto folder = skill_package_folder(store.root(), receipt.digest);
    // Joins both failures, finding the folder and verifying it, into one result; when `ok` holds,
    // `folder` has a value.
    PackageResult ok = folder ? skill_package_verify(receipt.package, *folder) : std::unexpected(folder.error());
    if (!ok) {
      log::warn("qiv_runtime::skills::packages", "Installed skill package needs attention",
                {{"package", receipt.package.id}, {"error", ok.error()}});
      continue;
    }
    out.push_back({receipt.package.id, *folder});
  }
  return out;
}

// Does not test `active`: a removed package is still returned from its receipt as long as its
// folder verifies.
std::expected<SkillPackage, std::string> skill_package_installed_get(store::Store& store, std::string_view id) {
  auto receipts = skill_package_receipts(store);
  if (!receipts) return std::unexpected(std::move(receipts).error());
  const Receipt* receipt = receipt_of(*receipts, id);
  if (!receipt) return std::unexpected(std::string(kNotInstalled));
  if (auto ok = receipt_folder_verifies(store, *receipt); !ok) return std::unexpected(std::move(ok).error());
  return receipt->package;
}

std::expected<std::vector<PackageView>, std::string> skill_package_views(const PackageShelf& shelf) {
  auto store = store_of(shelf.engine);
  if (!store) return std::unexpected(std::move(store).error());
  auto receipts = skill_package_receipts(**store);
  if (!receipts) return std::unexpected(std::move(receipts).error());
  return views_of(shelf, **store, *receipts);
}

std::expected<PackageView, std::string> skill_package_install_files(const PackageShelf& shelf, std::string_view project,
                                                                    const SkillPackage& package,
                                                                    std::string_view expected_digest) {
  // Checked before the lock is taken, so a stale digest fails without touching the packages
  // folder.
  auto digest = package_digest(package);
  if (!digest) return std::unexpected(std::move(digest).error());
  if (*digest != expected_digest) return std::unexpected("Skill package changed; review the current version");
  auto locked = lock_packages(shelf.engine);
  if (!locked) return std::unexpected(std::move(locked).error());
  store::Store& store = locked->store;
  // An id that already has a receipt replaces its record and adds none, so it may proceed at 128.
  if (locked->receipts.size() >= kPackageLimit && !receipt_of(locked->receipts, package.id)) {
    return std::unexpected("Skill package receipt limit reached; nothing was installed");
  }
  if (auto clear = name_clash(shelf, store, project, package, locked->receipts); !clear) {
    return std::unexpected(std::move(clear).error());
  }
  // The folder is written before the receipt. A failure in between leaves a folder that no receipt
  // names, not an active receipt without its content.
  auto written = skill_package_materialize(package, locked->packages);
  if (!written) return std::unexpected(std::move(written).error());
  if (auto put = receipt_put(store, Receipt{1, package, *written, true}); !put) return std::unexpected(put.error());
  // Read back from the store, still under the lock, so the returned view shows what was recorded
  // rather than what was meant to be.
  auto after = skill_package_receipts(store);
  if (!after) return std::unexpected(std::move(after).error());
  auto views = views_of(shelf, store, *after);
  if (!views) return std::unexpected(std::move(views).error());
  const auto view = std::ranges::find(*views, package.id, &PackageView::id);
  if (view == views->end()) return std::unexpected("Installed package could not be read");
  return std::move(*view);
}

// The caller names a package by id and digest, and the content comes from the shelf. If the
// shelf's package has changed since the digest was taken, the install below refuses it.
std::expected<PackageView, std::string> skill_package_install_reviewed(const PackageShelf& shelf,
                                                                       std::string_view project, std::string_view id,
                                                                       std::string_view expected_digest) {
  const auto found = std::ranges::find(shelf.reviewed, id, &SkillPackage::id);
  if (found == shelf.reviewed.end()) return std::unexpected("No reviewed skill package with that id");
  return skill_package_install_files(shelf, project, *found, expected_digest);
}

std::expected<PackageView, std::string> skill_package_import_install(const PackageShelf& shelf,
                                                                     std::string_view project, std::string_view bytes,
                                                                     std::string_view expected_digest) {
  auto package = skill_package_parse_import(bytes);
  if (!package) return std::unexpected(std::move(package).error());
  for (const SkillPackage& reviewed : shelf.reviewed) {
    // A reviewed id may be imported if its digest equals the expected one. The install then holds
    // the imported package to that same digest, so the two must match.
    if (reviewed.id != package->id) continue;
    auto digest = package_digest(reviewed);
    if (!digest || *digest != expected_digest) return std::unexpected("An application package already owns this id");
  }
  return skill_package_install_files(shelf, project, *package, expected_digest);
}

// Switches the receipt to inactive and leaves the content folder alone. A second removal succeeds
// too, since the inactive receipt is still found.
PackageResult skill_package_uninstall(const PackageShelf& shelf, std::string_view id) {
  auto locked = lock_packages(shelf.engine);
  if (!locked) return std::unexpected(std::move(locked).error());
  const Receipt* receipt = receipt_of(locked->receipts, id);
  if (!receipt) return std::unexpected(std::string(kNotInstalled));
  // Copied because the found receipt is const inside the locked list. The record is kept, so it
  // still counts toward the receipt limit.
  Receipt removed = *receipt;
  removed.active = false;
  return receipt_put(locked->store, removed);
}

}  // namespace qiv::runtime::skills
