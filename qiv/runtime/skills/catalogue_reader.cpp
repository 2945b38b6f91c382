#include "qiv/runtime/skills/catalogue_reader.hpp"

#include <mutex>

#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/skills/skills_tool.hpp"
#include "qiv/store/data_version.hpp"

namespace qiv::runtime::skills {

namespace {

// The skill folders last read of the store alone, for the store's data
// version they were read at: a turn's preparation and the preview of its
// next request read the same folders, where reading the project's working
// folder and the installed packages cost more than loading the skills. The
// skills themselves are loaded from disk at every read.
struct KeptFolders {
  std::mutex mutex;
  std::weak_ptr<store::Store> store;
  store::DataVersion version;
  std::string project;
  std::vector<std::filesystem::path> extra;
  std::vector<SkillFolder> folders;
};

std::vector<SkillFolder> folders_of(const Engine& engine, std::string_view project,
                                    const std::vector<std::filesystem::path>& extra) {
  static auto& kept = *new KeptFolders;
  const std::shared_ptr<store::Store>& store = engine.store();
  const auto version = store ? store::store_data_version(*store) : std::nullopt;
  if (version) {
    const std::lock_guard lock(kept.mutex);
    if (kept.store.lock() == store && kept.version == *version && kept.project == project && kept.extra == extra)
      return kept.folders;
  }
  SkillFolderList list = skill_folder_list(engine, project, extra);
  if (list.store_only && version && store::store_data_version(*store) == version) {
    const std::lock_guard lock(kept.mutex);
    kept.store = store;
    kept.version = *version;
    kept.project = std::string(project);
    kept.extra = extra;
    kept.folders = list.folders;
  }
  return std::move(list.folders);
}

}  // namespace

std::optional<harness::TurnSkills> turn_skills_of(std::vector<Skill> chosen, std::size_t budget) {
  if (chosen.empty()) return std::nullopt;
  SkillsListing listing = skills_listing_text(chosen, budget);
  return harness::TurnSkills{.text = std::move(listing.text), .adapter = std::make_shared<SkillsTool>(std::move(chosen))};
}

std::expected<std::optional<harness::TurnSkills>, RuntimeError> CatalogueSkillReader::turn_skills(
    std::string_view project) const {
  if (!engine_ || names_.empty()) return std::nullopt;
  const std::vector<SkillFolder> folders = folders_of(*engine_, project, extra_);
  return turn_skills_of(agent_skills_choose(skill_catalogue_load(folders), names_), budget_);
}

}  // namespace qiv::runtime::skills
