// The skills of a turn from the catalogue of a project: the folders of
// skill_folders_for_project, the skills the list names ("*" all), their
// listing within the budget and the skills tools over exactly those.
//
//   deps.skills = std::make_shared<CatalogueSkillReader>(engine, runtime.skill_folders,
//                                                        runtime.skill_patterns, kTurnSkillTokens);
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qiv/runtime/harness/turn_skills.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/runtime/skills/skill.hpp"

namespace qiv::runtime::skills {

// The listing and the tools for `chosen`; none when nothing is chosen.
std::optional<harness::TurnSkills> turn_skills_of(std::vector<Skill> chosen, std::size_t budget);

class CatalogueSkillReader final : public harness::SkillReader {
 public:
  CatalogueSkillReader(std::shared_ptr<const Engine> engine, std::vector<std::filesystem::path> extra,
                       std::vector<std::string> names, std::size_t budget)
      : engine_(std::move(engine)), extra_(std::move(extra)), names_(std::move(names)), budget_(budget) {}

  [[nodiscard]] std::expected<std::optional<harness::TurnSkills>, RuntimeError> turn_skills(
      std::string_view project) const override;

 private:
  std::shared_ptr<const Engine> engine_;
  std::vector<std::filesystem::path> extra_;
  std::vector<std::string> names_;
  std::size_t budget_;
};

}  // namespace qiv::runtime::skills
