/*
 * Turns tool calls on diagrams into stored artifacts and back. DiagramTools::call picks create or
 * read by the action's name. Create trims its text fields, loads the diagram being replaced if one
 * is named, checks the source and hands back one produced item; read loads an artifact and lays
 * its fields out as JSON. Both reach stored text through diagram_load, so a bad reference is
 * refused in the same words on either path. Nothing is written to the store here: the item travels
 * back in the tool's output.
 */
#include "qiv/tools/diagram/tools.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/tools/artifact_input.hpp"
#include "qiv/tools/diagram/checker.hpp"
#include "qiv/tools/diagram/text.hpp"

namespace qiv::tools {
namespace {

constexpr std::string_view kCreate = "diagram.create";
constexpr std::string_view kRead = "diagram.read";

// The input's string field, or the empty text for anything else.
std::string_view string_field(const Json& input, std::string_view key) {
  if (!input.is_object()) return {};
  const auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  // get_ref gives a reference into `input`, so the view lasts as long as `input` does; a string
  // copied here would be gone on return.
  return it->get_ref<const std::string&>();
}

Json revises_json(const Diagram& d) { return d.revises ? Json(*d.revises) : Json(nullptr); }

ToolError bad_create(std::string detail) { return ToolError::bad_input(std::string(kCreate), std::move(detail)); }

// The checks run in a fixed order and the first failure wins: kind, title, the replaced diagram,
// then the source. Only the source check gathers several problems into one message.
runtime::ToolResult create(const Json& input, const runtime::CallContext& context) {
  const std::string_view kind_text = trim_unicode_whitespace(string_field(input, "kind"));
  const auto kind = diagram_kind_parse(kind_text);
  if (!kind) return std::unexpected(bad_create(fmt::format("unknown kind `{}`", kind_text)));
  const std::string_view title = trim_unicode_whitespace(string_field(input, "title"));
  if (title.empty()) return std::unexpected(bad_create("a diagram needs a title"));
  const std::string_view source = trim_unicode_whitespace(string_field(input, "source"));
  Diagram diagram = Diagram::make(*kind, std::string(title), std::string(source));

  // Repeated prefixes are all removed, so "art:art:x" gives "x", while "art:" or blanks give
  // nothing and the diagram counts as new.
  std::string_view replaced = trim_unicode_whitespace(string_field(input, "revises"));
  while (replaced.starts_with("art:")) replaced.remove_prefix(4);
  if (!replaced.empty()) {
    const Diagram earlier = QIV_TRY(diagram_load(context, replaced));
    // Versions are 32-bit: one past the last would count from 0 again.
    if (earlier.version == std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(bad_create(fmt::format(
          "the diagram art:{} is at version {}, the last a diagram can have, so it cannot be revised", replaced,
          earlier.version)));
    }
    diagram.version = earlier.version + 1;
    diagram.revises = std::string(replaced);
  }

  // The checker sees the trimmed source, the same text that is stored, so its line numbers count
  // from the first line that is not blank.
  if (auto problems = diagram_validate(*kind, source)) {
    std::string all;
    for (const auto& p : *problems) {
      if (!all.empty()) all += "; ";
      all += p.display();
    }
    return std::unexpected(bad_create("the diagram has problems; fix them and call again: " + all));
  }

  std::string name = diagram_artifact_name(title);
  Json value = Json::object();
  // Copied here because `name` is moved into the item further down.
  value["stored"] = name;
  value["kind"] = std::string(diagram_kind_name(*kind));
  value["title"] = diagram.title;
  value["version"] = diagram.version;
  value["revises"] = revises_json(diagram);
  value["lines"] = split_lines(source).size();
  runtime::ProducedItem item;
  item.name = std::move(name);
  item.content = diagram.to_stored_text();
  item.kind = artifact_kind::Other{"diagram"};
  return runtime::ToolOutput::of(std::move(value)).with_artifact(std::move(item));
}

runtime::ToolResult read(const Json& input, const runtime::CallContext& context) {
  // Kept as an own string because diagram_load takes a view of it; it may be moved into the result
  // only after the load.
  std::string id = QIV_TRY(input_artifact_field(kRead, input));
  Diagram diagram = QIV_TRY(diagram_load(context, id));
  Json value = Json::object();
  value["artifact"] = std::move(id);
  value["kind"] = std::string(diagram_kind_name(diagram.kind));
  value["title"] = diagram.title;
  value["version"] = diagram.version;
  value["revises"] = revises_json(diagram);
  value["source"] = std::move(diagram.source);
  return runtime::ToolOutput::of(std::move(value));
}

}  // namespace

std::vector<runtime::ActionDescriptor> diagram_tool_descriptors() {
  auto create = runtime::ActionDescriptor::make(
      std::string(kCreate),
      "store a diagram (Mermaid source) as an artifact after checking its structure; sequence, class, state and er "
      "kinds use those Mermaid types, the others a flowchart",
      RiskTier::read);
  // The enum is built from kDiagramKinds, so the schema offers the names that diagram_kind_name
  // gives and needs no second list.
  Json kinds = Json::array();
  for (const DiagramKind kind : kDiagramKinds) kinds.push_back(std::string(diagram_kind_name(kind)));
  Json properties = Json::object();
  properties["kind"] = Json::object({{"type", "string"}, {"enum", std::move(kinds)}});
  properties["title"] = Json::object({{"type", "string"}});
  properties["source"] = Json::object(
      {{"type", "string"},
       {"description",
        "Mermaid text, starting with its type line (flowchart LR, sequenceDiagram, classDiagram, stateDiagram-v2, "
        "erDiagram)"}});
  properties["revises"] =
      Json::object({{"type", "string"}, {"description", "art:<id> of the diagram this one replaces"}});
  Json schema = Json::object();
  schema["type"] = "object";
  // `revises` stays out of the required list: without it create makes a first version.
  schema["required"] = Json::array({"kind", "title", "source"});
  schema["properties"] = std::move(properties);
  create.input_schema = std::move(schema);

  auto read = runtime::ActionDescriptor::make(std::string(kRead), "read a stored diagram's source and metadata",
                                              RiskTier::read);
  read.input_schema = artifact_field_schema("art:<id> of the diagram");
  return {std::move(create), std::move(read)};
}

std::vector<runtime::ActionDescriptor> DiagramTools::descriptors() const { return diagram_tool_descriptors(); }

runtime::ToolResult DiagramTools::call(std::string_view action, const Json& input,
                                       const runtime::CallContext& context) const {
  if (action == kRead) return read(input, context);
  if (action == kCreate) return create(input, context);
  return std::unexpected(ToolError::unknown_action(std::string(action)));
}

// Walks the title one code point at a time. A separator run is only remembered, and its dash is
// written when the next letter or digit arrives, so leading and trailing runs leave none.
std::string diagram_artifact_name(std::string_view title) {
  const std::string_view trimmed = trim_unicode_whitespace(title);
  std::string joined;
  std::size_t chars = 0;
  bool pending_dash = false;
  std::size_t at = 0;
  while (at < trimmed.size() && chars < kNameChars) {
    const std::size_t start = at;
    const char32_t c = diagram_text::next_char(trimmed, at);
    if (!diagram_text::is_letter_or_digit(c)) {
      // Stays false until something has been kept, which drops separators at the start. An
      // undecodable byte arrives as U+FFFD and separates like punctuation.
      pending_dash = !joined.empty();
      continue;
    }
    if (pending_dash) {
      joined += '-';
      pending_dash = false;
      // The dash uses up one of the 60 characters. After 59 letters it is the 60th, so the loop
      // stops before the letter that called for it.
      if (++chars == kNameChars) break;
    }
    // Only ASCII capitals are lowered; other characters keep their original bytes, so "Ä" stays
    // "Ä".
    if (c >= 'A' && c <= 'Z') {
      joined += static_cast<char>(c - 'A' + 'a');
    } else {
      joined.append(trimmed.substr(start, at - start));
    }
    ++chars;
  }
  // A cut that ends on a separator keeps it, as the first 60 characters of
  // the joined name do.
  return (joined.empty() ? std::string("diagram") : std::move(joined)) + ".mmd";
}

std::expected<Diagram, ToolError> diagram_load(const runtime::CallContext& context, std::string_view id) {
  const std::string bytes = QIV_TRY(artifact_bytes(context, id));
  // Tested before parsing, so binary content gets its own message. The error names diagram.read
  // even when create is loading the diagram to be replaced.
  if (!utf8::is_valid(bytes)) return std::unexpected(ToolError::bad_input(std::string(kRead), "the artifact is not text"));
  auto diagram = Diagram::from_stored_text(bytes);
  if (!diagram) return std::unexpected(ToolError::bad_input(std::string(kRead), "the artifact is not a diagram"));
  return std::move(*diagram);
}

}  // namespace qiv::tools
