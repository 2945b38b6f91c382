// What the model reads of a skills tool's result.
//
//   skills.read  {"skill":"deploy","instructions":"Run make.","clipped":"","files":["a.md"]}
//                -> "skill deploy:\nRun make.\nFiles (skills.file reads one): a.md", read ["deploy"]
//   skills.file  {"path":"x","skill":"y","text":"…"} -> "x of skill y:\n…", read ["x"]
//
// A field counts only when it is a JSON string (anything else reads as "");
// nothing is trimmed. Every other action gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"

namespace qiv::runtime {

struct SkillResultText {
  std::string text;
  std::vector<std::string> read;  // exactly one entry: the skill, or the file
};

std::optional<SkillResultText> skills_result_text(std::string_view action, const Json& result);

}  // namespace qiv::runtime
