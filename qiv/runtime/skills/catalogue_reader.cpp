#include "qiv/runtime/skills/catalogue_reader.hpp"

#include "qiv/runtime/skills/skills_tool.hpp"

namespace qiv::runtime::skills {

std::optional<harness::TurnSkills> turn_skills_of(std::vector<Skill> chosen, std::size_t budget) {
  if (chosen.empty()) return std::nullopt;
  SkillsListing listing = skills_listing_text(chosen, budget);
  return harness::TurnSkills{.text = std::move(listing.text), .adapter = std::make_shared<SkillsTool>(std::move(chosen))};
}

std::expected<std::optional<harness::TurnSkills>, RuntimeError> CatalogueSkillReader::turn_skills(
    std::string_view project) const {
  if (!engine_ || names_.empty()) return std::nullopt;
  const std::vector<SkillFolder> folders = skill_folders_for_project(*engine_, project, extra_);
  return turn_skills_of(agent_skills_choose(skill_catalogue_load(folders), names_), budget_);
}

}  // namespace qiv::runtime::skills
