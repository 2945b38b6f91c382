// Content folders of installed skill packages: `skill-packages/<digest>` in
// the store root, holding exactly the package's skills as plain folders and
// files. A content folder is written whole under a ".stage-<uuid>" name and
// renamed into place; once there it is never changed, and a folder that no
// longer matches its package is reported, never overwritten.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "qiv/runtime/skills/packages/package.hpp"

namespace qiv::runtime::skills {

inline constexpr std::string_view kPackagesFolder = "skill-packages";

// `parent/name`, created when missing; both must be real folders.
[[nodiscard]] std::expected<std::filesystem::path, std::string> skill_package_dir_ensure(const std::filesystem::path& parent,
                                                                           std::string_view name);

// `store_root/skill-packages/<digest>`, when both are real folders.
[[nodiscard]] std::expected<std::filesystem::path, std::string> skill_package_folder(const std::filesystem::path& store_root,
                                                                       std::string_view digest);

// Success when `folder` holds exactly the package.
[[nodiscard]] PackageResult skill_package_verify(const SkillPackage& package, const std::filesystem::path& folder);

// The digest, once `packages/<digest>` holds exactly the package.
[[nodiscard]] std::expected<std::string, std::string> skill_package_materialize(const SkillPackage& package,
                                                                  const std::filesystem::path& packages);

}  // namespace qiv::runtime::skills
