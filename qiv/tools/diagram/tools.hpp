// The agent tools `diagram.create` and `diagram.read`: one tool family in
// the namespace "diagram", holding no state.
//
// diagram.create {kind, title, source, revises?} checks the source against
// its kind's grammar (all problems in one message, so a model fixes them
// together and calls again) and returns one produced item, kind `other`
// "diagram", named after the title ("Sales pipeline (Q3)" gives
// "sales-pipeline-q3.mmd"), holding the stored text; the engine keeps it as
// a project artifact, so a failed call stores nothing. A `revises`
// reference ("art:<id>") reads the replaced diagram and counts one version
// on from it; a diagram at version 4,294,967,295 cannot be revised (the
// count never wraps). Its result: {stored, kind, title, version, revises,
// lines}.
//
// diagram.read {artifact} gives {artifact, kind, title, version, revises,
// source} of a stored diagram, or of plain Mermaid text.
//
//   engine->try_register_adapter(std::make_shared<tools::DiagramTools>());
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/tool_error.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/tools/diagram/model.hpp"

namespace qiv::tools {

class DiagramTools final : public runtime::ToolAdapter {
 public:
  std::string namespace_name() const override { return "diagram"; }
  std::vector<runtime::ActionDescriptor> descriptors() const override;
  [[nodiscard]] runtime::ToolResult call(std::string_view action, const Json& input,
                                         const runtime::CallContext& context) const override;
};

// diagram.create then diagram.read, both of risk read.
std::vector<runtime::ActionDescriptor> diagram_tool_descriptors();

// The artifact name of a diagram of that (trimmed) title: letters and digits
// kept (ASCII capitals lower-cased), runs of anything else one `-`, no `-`
// at either end, at most 60 characters, "diagram" when nothing is left;
// then ".mmd".
std::string diagram_artifact_name(std::string_view title);

// The stored diagram of the artifact: the reader's failure as it is; bytes
// that are not UTF-8 or text that is no diagram are BadInput of
// `diagram.read`.
[[nodiscard]] std::expected<Diagram, ToolError> diagram_load(const runtime::CallContext& context, std::string_view id);

}  // namespace qiv::tools
