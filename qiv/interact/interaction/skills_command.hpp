// /skills: the skills the conversation and its agents can read, and the
// folders where more can be placed.
//
//   /skills            a table of name, source label and description, then
//                      "The conversation reads them when a task fits; ..."
//   /skills available  the skill packages: id, name, "Installed",
//                      "Available" or the installed copy's fault
//   /skills install <package>   "Installed {} on this computer."
//   /skills remove <package>    "Removed from active skills. Local files were kept."
//
// Any other form is the usage error "Use /skills, /skills available,
// /skills install <package> or /skills remove <package>".
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "qiv/interact/interaction/command_table.hpp"
#include "qiv/runtime/skills/packages/skill_home.hpp"
#include "qiv/runtime/skills/skill.hpp"

namespace qiv::interact {

// The report of the project's skill rows; `folders` are the project's skill
// parent folders, of which those not built in are named as the places for more.
Reply skills_report(std::span<const runtime::skills::SkillRow> rows,
                    std::span<const runtime::skills::SkillFolder> folders);

// The command's answer in the project: its skills over the home's folders,
// or the package forms. An install or remove that started runs to its end
// even when `stop` ends the wait.
[[nodiscard]] std::expected<Reply, std::string> skills_view(std::shared_ptr<const runtime::skills::SkillHome> home,
                                                            std::string_view project, std::string_view args,
                                                            std::stop_token stop = {});

// The command of the table's row, run against the chat's runtime and project.
SharedCommand skills_command(const BuiltinCommandRow& row);

}  // namespace qiv::interact
