/*
 * Turns the JSON result of two skills actions into plain text, together with the name of what was
 * read. string_field supplies each text member, so a malformed result still gives a text with gaps
 * instead of an error. Other actions return nothing.
 */
#include "qiv/runtime/engine/skill_text.hpp"

namespace qiv::runtime {
namespace {

std::string string_field(const Json& result, const char* key) {
  if (!result.is_object()) return {};
  auto it = result.find(key);
  return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<SkillResultText> skills_result_text(std::string_view action, const Json& result) {
  if (action == "skills.read") {
    const std::string skill = string_field(result, "skill");
    SkillResultText out{"skill " + skill + ":\n" + string_field(result, "instructions"), {skill}};
    if (const std::string clipped = string_field(result, "clipped"); !clipped.empty()) {
      out.text += "\n(clipped: " + clipped + ")";
    }
    // Joined apart from out.text because the heading is wanted only if at least one entry is a
    // string.
    std::string files;
    std::size_t collected = 0;
    if (result.is_object()) {
      if (auto it = result.find("files"); it != result.end() && it->is_array()) {
        for (const Json& f : *it) {
          if (!f.is_string()) continue;
          if (collected++ > 0) files += ", ";
          files += f.get<std::string>();
        }
      }
    }
    // Tests the count, not the joined text: a list holding one empty name joins to nothing but
    // still counts as 1.
    if (collected > 0) out.text += "\nFiles (skills.file reads one): " + files;
    return out;
  }
  if (action == "skills.file") {
    const std::string path = string_field(result, "path");
    return SkillResultText{path + " of skill " + string_field(result, "skill") + ":\n" + string_field(result, "text"),
                           {path}};
  }
  return std::nullopt;
}

}  // namespace qiv::runtime
