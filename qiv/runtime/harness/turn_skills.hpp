// The skills of a turn as the turn builders take them: the SKILLS text the
// model reads (the listing of the skills it may use) and the tool family
// that reads them (skills.read), both given by the skills layer for a
// project. A turn with no skills gets neither.
//
//   if (auto skills = QIV_TRY(reader.turn_skills(project))) {
//     setup = std::move(setup).with_skills(skills->text);
//     adapters.push_back(skills->adapter);   // the turn's engine: Engine::derive
//   }
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/records/runtime_error.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::runtime::harness {

struct TurnSkills {
  std::string text;                      // the SKILLS section
  std::shared_ptr<ToolAdapter> adapter;  // serves skills.read
};

class SkillReader {
 public:
  virtual ~SkillReader() = default;
  // None when the project has no skills for the turn.
  [[nodiscard]] virtual std::expected<std::optional<TurnSkills>, RuntimeError> turn_skills(
      std::string_view project) const = 0;
};

}  // namespace qiv::runtime::harness
