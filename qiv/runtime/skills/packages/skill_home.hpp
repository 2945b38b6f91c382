// What the person's skill views and package steps read of a runtime: its
// engine, its reviewed packages, its built-in skill folders and the skill
// list of its conversations. The install and remove steps run on a thread
// of their own with a shared result: the caller may stop waiting (its stop
// token), and the work still runs to its end.
//
//   auto home = std::make_shared<const SkillHome>(SkillHome{engine, packages, folders, {"*"}});
//   auto view = skill_install_step(home, project, {.id = "qiv.notes", .digest = d}, stop);
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "qiv/runtime/skills/packages/package_service.hpp"

namespace qiv::runtime::skills {

struct SkillHome {
  std::shared_ptr<const Engine> engine;
  std::vector<SkillPackage> reviewed;
  std::vector<std::filesystem::path> built_in;
  std::vector<std::string> chat_skills;
  PackageShelf shelf() const { return {*engine, reviewed, built_in}; }
};

// The project's skill rows, each with the installed package owning it; when
// ownership cannot be read the warning "Installed skill ownership could not
// be read" is logged and no row has a package.
std::vector<SkillRow> skill_rows_for_project(const SkillHome& home, std::string_view project);

struct InstallRequest {
  std::optional<std::string> source;  // an imported document, else the reviewed `id`
  std::string id;
  std::string digest;
};

inline constexpr std::string_view kStepAbandoned = "The skill package step ended without an answer";

[[nodiscard]] std::expected<PackageView, std::string> skill_install_step(std::shared_ptr<const SkillHome> home, std::string project,
                                                           InstallRequest request, std::stop_token stop);

[[nodiscard]] PackageResult skill_remove_step(std::shared_ptr<const SkillHome> home, std::string id, std::stop_token stop);

}  // namespace qiv::runtime::skills
