// The project record: the unit of work a person gives the program. Agents,
// tasks, artifacts, evidence and notes all belong to one project.
//
// JSON (compact, keys in this order):
//   {"id":"…","name":"…","target":"…","workspace":"…","parent":"…","created_at":"2025-03-01T12:00:00Z"}
// `workspace` and `parent` are written only when present (never as null);
// on reading they take null as absent. A missing `target` reads as "";
// `id`, `name` and `created_at` are required. The array form lists the six
// fields in order and must hold all six (created_at is last and required).
//
//   auto project = Project::make("Personal", "");
//   std::string text;
//   if (auto w = project.write_json(text); !w) ...;          // text form of created_at can fail
//   auto back = Project::read_json(text);                    // std::expected<Project, rec::ReadError>
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv {

struct Project {
  std::string id;
  std::string name;
  std::string target;                    // what the project is about; may be empty
  std::optional<std::string> workspace;  // the project's own folder
  std::optional<std::string> parent;     // project whose folder this one uses without a workspace
  Timestamp created_at;

  // A new project: a random UUID as id, no workspace or parent, made now (UTC).
  static Project make(std::string name, std::string target);

  // Appends the compact JSON text; fails only on an unwritable created_at,
  // leaving the sink as it was.
  [[nodiscard]] std::expected<void, rec::WriteError> write_json(std::string& sink) const;
  // Reads the JSON text (one value; a key given twice is refused).
  [[nodiscard]] static std::expected<Project, rec::ReadError> read_json(std::string_view text);
};

}  // namespace qiv

template <>
struct qiv::rec::Form<qiv::Project> {
  static constexpr std::string_view name = "Project";
  static constexpr auto fields = Table{
      required("id", &Project::id),
      required("name", &Project::name),
      defaulted("target", &Project::target, always),
      defaulted("workspace", &Project::workspace, omit_none),
      defaulted("parent", &Project::parent, omit_none),
      required("created_at", &Project::created_at)};
};
