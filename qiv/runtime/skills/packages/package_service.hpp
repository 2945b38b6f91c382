// The skill package service: the application's reviewed packages, installs
// bound to the digest the person reviewed, receipts in the store (kind
// `skill_package`, scope "store") and the views the person reads.
//
//   PackageShelf shelf{engine, reviewed, built_in_folders};
//   auto view = skill_package_install_reviewed(shelf, project, "qiv.software-delivery", digest);
//   auto views = skill_package_views(shelf);
//
// Install and remove serialise on `skill-packages/operation.lock` (flock, so
// two operations of one process exclude each other as two processes do); the
// second fails at once with "Another skill package operation is running".
// Content folders are never deleted or overwritten.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/runtime/limits.hpp"
#include "qiv/runtime/skills/packages/package.hpp"
#include "qiv/runtime/skills/skill.hpp"

namespace qiv::store {
class Store;
}

namespace qiv::runtime {
class Engine;
}

namespace qiv::runtime::skills {

// What the package operations read of the runtime.
struct PackageShelf {
  const Engine& engine;                          // the store, projects' folders
  std::span<const SkillPackage> reviewed;        // the application's packages
  std::span<const std::filesystem::path> built_in;  // folders of built-in skills
};

// Appends a valid package with a new id, at most 128.
[[nodiscard]] PackageResult skill_package_register(std::vector<SkillPackage>& reviewed, SkillPackage package);

// Held while the lock file stays open.
class OperationLock {
 public:
  explicit OperationLock(int fd) : fd_(fd) {}
  OperationLock(OperationLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OperationLock& operator=(OperationLock&&) = delete;
  ~OperationLock();

 private:
  int fd_;
};

[[nodiscard]] std::expected<OperationLock, std::string> skill_package_operation_lock(const std::filesystem::path& packages);

[[nodiscard]] std::expected<std::vector<Receipt>, std::string> skill_package_receipts(store::Store& store);

// The active receipts whose content folder verifies, in store order.
[[nodiscard]] std::expected<std::vector<InstalledPackage>, std::string> skill_packages_installed_list(store::Store& store);
// The same of receipts already read, each folder verified on disk now.
[[nodiscard]] std::vector<InstalledPackage> skill_packages_installed_of(store::Store& store,
                                                                       std::span<const Receipt> receipts);

[[nodiscard]] std::expected<SkillPackage, std::string> skill_package_installed_get(store::Store& store, std::string_view id);

[[nodiscard]] std::expected<std::vector<PackageView>, std::string> skill_package_views(const PackageShelf& shelf);

[[nodiscard]] std::expected<PackageView, std::string> skill_package_install_files(const PackageShelf& shelf, std::string_view project,
                                                                    const SkillPackage& package,
                                                                    std::string_view expected_digest);

[[nodiscard]] std::expected<PackageView, std::string> skill_package_install_reviewed(const PackageShelf& shelf,
                                                                       std::string_view project, std::string_view id,
                                                                       std::string_view expected_digest);

[[nodiscard]] std::expected<PackageView, std::string> skill_package_import_install(const PackageShelf& shelf,
                                                                     std::string_view project, std::string_view bytes,
                                                                     std::string_view expected_digest);

[[nodiscard]] PackageResult skill_package_uninstall(const PackageShelf& shelf, std::string_view id);

}  // namespace qiv::runtime::skills
