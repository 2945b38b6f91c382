// /skills: the skills the conversation and its agents can read, and the
// folders where more can be placed.
//
//   /skills            a table of name, source label and description, then
//                      "The conversation reads them when a task fits; ..."
//   /skills available | install <package> | remove <package>
//                      the reviewed skill packages (not built yet)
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
#include "qiv/runtime/skills/skill.hpp"

namespace qiv::interact {

// The report of the project's skill rows; `folders` are the project's skill
// parent folders, of which those not built in are named as the places for more.
Reply skills_report(std::span<const runtime::skills::SkillRow> rows,
                    std::span<const runtime::skills::SkillFolder> folders);

// The command's answer for the project's skills: its catalogue over the
// engine's folders and `extra` (built in), `names` the conversation's list.
[[nodiscard]] std::expected<Reply, std::string> skills_view(const runtime::Engine& engine, std::string_view project,
                                                            std::span<const std::filesystem::path> extra,
                                                            std::span<const std::string> names,
                                                            std::string_view args);

// The command of the table's row, run against the chat's runtime and project.
SharedCommand skills_command(const BuiltinCommandRow& row);

}  // namespace qiv::interact
