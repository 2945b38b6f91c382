// Skills: a folder holding a SKILL.md whose front matter gives the skill's
// name and description, and whose body is its instructions.
//
//   auto [matter, body] = front_matter_read(text);      // never fails
//   auto skill = skill_folder_load(dir, SkillSource::project);  // none: not a skill
//   auto all = skill_catalogue_load(skill_folders_for_project(engine, project, extra));
//   auto listing = skills_listing_text(agent_skills_choose(all, patterns), 600);
//
// Loading never fails: a folder without a readable SKILL.md is silently not
// a skill; one with an invalid name or an empty description is left out
// with the warning "skill `{}` skipped: no valid name or description".
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::runtime {
class Engine;
}

namespace qiv::runtime::skills {

enum class SkillSource { project, shared, built_in };

// "project", "all projects" or "built in": what the person reads.
std::string_view skill_source_label(SkillSource source);

struct Skill {
  std::string name;         // 1 to 64 bytes of a-z, 0-9 and -
  std::string description;  // trimmed, never empty
  std::filesystem::path folder;  // as listed in its parent, not canonical
  SkillSource source = SkillSource::project;
};

struct FrontMatter {
  std::map<std::string, std::string> keys;
  std::string body;
};

FrontMatter front_matter_read(std::string_view text);

bool skill_name_valid(std::string_view name);

std::optional<Skill> skill_folder_load(const std::filesystem::path& folder, SkillSource source);

// The skills of the sub-folders of `parent`, in listing order; a parent
// that cannot be listed gives none.
std::vector<Skill> skills_of_parent(const std::filesystem::path& parent, SkillSource source);

struct SkillFolder {
  std::filesystem::path path;
  SkillSource source = SkillSource::project;
  // An installed package's content folder: read, never a place for more.
  bool package = false;
};

// The project's `.agents/skills` (left out when the project has no working
// folder), the store root's `skills` and the content folder of every
// installed skill package that verifies, then `extra` as built in.
std::vector<SkillFolder> skill_folders_for_project(const Engine& engine, std::string_view project,
                                                   std::span<const std::filesystem::path> extra);
// The same folders, and whether they came of the store alone: the project's
// working folder was found and no skill package is installed (a package's
// folder is verified on disk at each read). Such a list stays the same while
// the store does.
struct SkillFolderList {
  std::vector<SkillFolder> folders;
  bool store_only = false;
};
SkillFolderList skill_folder_list(const Engine& engine, std::string_view project,
                                  std::span<const std::filesystem::path> extra);

// Each folder's skills sorted by name; an earlier skill of a name wins.
std::vector<Skill> skill_catalogue_load(std::span<const SkillFolder> folders);

// The catalogue's skills the list names, in catalogue order; "*" keeps all.
std::vector<Skill> agent_skills_choose(std::span<const Skill> catalogue, std::span<const std::string> names);

struct SkillsListing {
  std::string text;
  std::size_t shown = 0;
  std::size_t left_out = 0;
};

// The listing the model reads, within `budget` estimated tokens (characters
// / 4, rounded up); the heading and the first skill always stand.
SkillsListing skills_listing_text(std::span<const Skill> chosen, std::size_t budget);

// One skill of a project's catalogue as the person sees it: `package` is
// the installed skill package that holds it (none: a loose folder), and
// `active` whether the conversation's skill list names it or holds "*".
struct SkillRow {
  std::string name;
  std::string description;
  std::optional<std::string> package;
  bool active = false;
  SkillSource source = SkillSource::project;
};

// An installed skill package: its id and content folder.
struct InstalledPackage {
  std::string id;
  std::filesystem::path folder;
};

std::vector<SkillRow> skill_rows_of(std::span<const Skill> catalogue, std::span<const std::string> names,
                                    std::span<const InstalledPackage> installed = {});

}  // namespace qiv::runtime::skills
