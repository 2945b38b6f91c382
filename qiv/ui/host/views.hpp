// The small records the host hands to the page, with their JSON forms.
//
//   UiInfo      {accent, theme, logo, welcome, scripts, styles}: how the app
//               presents itself; also the page configuration a shell opens the
//               host with. Absent texts are written as null, empty lists as [].
//   Welcome     {title, subtitle, suggestions}: suggestions are pairs of texts.
//   HazardStatus {kind, app}: computer use's own record (qiv/computer) of a
//               message it typed but did not send ("draft_present") or sent
//               without confirmation ("submitted_unconfirmed").
//   MessageRecoveryReview {app, kind, token}.
//   ProjectSummary, SessionSummary: the interaction core's listing records.
//   Summary     {name, tagline, model, project, session, work (only when
//               present), grants, detail, execution_mode,
//               execution_mode_revision}: nine keys, ten with `work`.
//
// Times are RFC 3339 texts; a time that cannot be written fails the record.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qiv/computer/hazard.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/interact/interaction/summaries.hpp"

namespace qiv::ui {

enum class Theme { light, dark, system };

struct Welcome {
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::vector<std::pair<std::string, std::string>> suggestions;
};

struct UiInfo {
  std::optional<std::string> accent;
  Theme theme = Theme::system;
  std::optional<std::string> logo;
  Welcome welcome;
  std::vector<std::string> scripts;
  std::vector<std::string> styles;

  Json write_json() const;
};

using computer::HazardKind;
using computer::HazardStatus;

struct MessageRecoveryReview {
  std::string app;
  HazardKind kind = HazardKind::draft_present;
  std::string token;

  Json write_json() const;
};

using interact::ProjectSummary;
using interact::SessionSummary;

struct Summary {
  std::string name;
  std::optional<std::string> tagline;
  std::string model;
  ProjectSummary project;
  SessionSummary session;
  std::optional<std::string> work;
  std::vector<std::string> grants;
  bool detail = false;
  ExecutionMode execution_mode = ExecutionMode::manual;
  std::uint64_t execution_mode_revision = 0;

  [[nodiscard]] std::expected<Json, rec::WriteError> write_json() const;
  friend bool operator==(const Summary&, const Summary&) = default;
};

}  // namespace qiv::ui

template <>
struct qiv::rec::EnumForm<qiv::ui::Theme> {
  static constexpr std::string_view names[] = {"light", "dark", "system"};
};
