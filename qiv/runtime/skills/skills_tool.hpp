// The skills tools over a fixed list of skills: `skills.read` gives a
// skill's instructions (SKILL.md read afresh at each call) and the files
// beside them; `skills.file` reads one of those files, never one outside
// the skill's folder.
//
//   auto tool = std::make_shared<SkillsTool>(chosen);
//   tool->call("skills.read", {{"name", "deploy"}}, cx);
//     -> {"skill", "description", "instructions", "files"[, "clipped"]}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/runtime/skills/skill.hpp"

namespace qiv::runtime::skills {

// skills.read and skills.file, whatever the skills: the same list every time.
DescriptorList skills_tool_descriptor_list();

class SkillsTool final : public ToolAdapter {
 public:
  explicit SkillsTool(std::vector<Skill> skills) : skills_(std::move(skills)) {}
  std::string namespace_name() const override { return "skills"; }
  std::vector<ActionDescriptor> descriptors() const override { return *skills_tool_descriptor_list(); }
  DescriptorList descriptor_list() const override { return skills_tool_descriptor_list(); }
  [[nodiscard]] ToolResult call(std::string_view action, const Json& input, const CallContext& cx) const override;

 private:
  std::vector<Skill> skills_;
};

// The relative paths under a skill's folder (SKILL.md itself and hidden
// entries left out), sorted by bytes, at most 40. Links to folders are
// entered only when they lead to a place inside the folder not yet walked.
std::vector<std::string> skill_files_list(const std::filesystem::path& folder);

}  // namespace qiv::runtime::skills
