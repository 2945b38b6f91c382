/*
 * Builds the JSON schemas that shape a model's answer, and turns that answer back into text and
 * tool calls. typed_reply_schema gives each distinct tool name its own variant and an
 * ArgumentPlan, while the fixed schemas carry no plans. read_structured_reply walks the answer and
 * passes each named call's arguments to decode_tool_arguments, which picks the decoding from the
 * schema's plans. The ReplySchema used for reading must therefore be the one the answer was
 * written under. Between replies the only shared state is the caller's counter, which keeps call
 * ids apart.
 */
#include "qiv/model/reply/reply_schema.hpp"

#include <set>

#include "qiv/core/error.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"

namespace qiv::model::reply {

const std::string_view kOpenReplySchemaText =
    R"({"type":"object","additionalProperties":false,"properties":{"action":{"type":"string","enum":["reply","call_tools"]},"text":{"type":"string"},"tool_calls":{"type":"array","items":{"type":"object","additionalProperties":false,"properties":{"name":{"type":"string"},"arguments":{"type":"object"}},"required":["name","arguments"]}}},"required":["action","text","tool_calls"]})";
const std::string_view kLegacyReplySchemaText =
    R"({"type":"object","additionalProperties":false,"properties":{"action":{"type":"string","enum":["reply","call_tools"]},"text":{"type":"string"},"tool_calls":{"type":"array","items":{"type":"object","additionalProperties":false,"properties":{"name":{"type":"string"},"arguments":{"type":"string"}},"required":["name","arguments"]}}},"required":["action","text","tool_calls"]})";

namespace {

ReplySchema fixed_schema(std::string_view text, std::string_view what) {
  auto parsed = parse_json(text);
  // The dereference on the next line relies on fatal not returning.
  if (!parsed) fatal(std::string(what) + " does not parse: " + parsed.error().message);
  return ReplySchema{std::move(*parsed), {}, false};
}

Json empty_arguments_object() {
  return Json{{"type", "object"}, {"additionalProperties", false}, {"properties", Json::object()}, {"required", Json::array()}};
}

// Parameters that take no arguments at all: none, {}, or a closed object
// without properties.
bool takes_no_arguments(const Json& parameters) {
  if (parameters.is_null()) return true;
  if (!parameters.is_object()) return false;
  if (parameters.empty()) return true;
  // The object must be closed and lack the `properties` key altogether. {"type":"object"} alone is
  // open, and an explicit empty `properties` does not match either, so both go through
  // normalize_or_string.
  const auto type = parameters.find("type");
  const auto additional = parameters.find("additionalProperties");
  return type != parameters.end() && *type == Json("object") && !parameters.contains("properties") &&
         additional != parameters.end() && *additional == Json(false);
}

}  // namespace

ReplySchema open_reply_schema() { return fixed_schema(kOpenReplySchemaText, "open reply schema"); }
ReplySchema legacy_reply_schema() { return fixed_schema(kLegacyReplySchemaText, "legacy reply schema"); }

ReplySchema typed_reply_schema(const std::vector<ToolDef>& tools) {
  SchemaCounters counters;
  std::set<std::string> seen;
  Json variants = Json::array();
  std::map<std::string, ArgumentPlan> plans;
  for (const auto& tool : tools) {
    // Duplicates are dropped before anything is counted, so a repeated name costs nothing against
    // the limits.
    if (!seen.insert(tool.name).second) continue;
    Normalized arguments{empty_arguments_object(), ArgumentPlan::as_is()};
    if (!takes_no_arguments(tool.parameters)) arguments = normalize_or_string(tool.parameters, 4, counters);
    // The variant itself adds two properties, `name` and `arguments`, and one enum value, the tool
    // name. Its characters are those two keys, 4 + 9 = 13, plus the tool name, so "ping" adds 17.
    counters.properties += 2;
    counters.enum_values += 1;
    counters.chars += tool.name.size() + 13;
    variants.push_back(Json{{"type", "object"},
                            {"additionalProperties", false},
                            {"properties",
                             {{"name", {{"type", "string"}, {"enum", Json::array({tool.name})}}},
                              {"arguments", std::move(arguments.schema)}}},
                            {"required", Json::array({"name", "arguments"})}});
    plans[tool.name] = std::move(arguments.plan);
  }
  if (variants.empty()) return legacy_reply_schema();
  // Reaching a limit exactly is still allowed. The counters are totals over all tools, so passing
  // one gives up the typed form for every tool, and the plans gathered so far are dropped with it.
  if (counters.properties > kMaxSchemaProperties || counters.enum_values > kMaxSchemaEnumValues ||
      counters.chars > kMaxSchemaChars || counters.over_limit) {
    log::warn("qiv_model::reply", "the typed reply schema is over a limit; tool arguments travel as JSON strings",
              {{"tools", std::to_string(variants.size())},
               {"properties", std::to_string(counters.properties)},
               {"enum_values", std::to_string(counters.enum_values)},
               {"chars", std::to_string(counters.chars)}});
    return legacy_reply_schema();
  }
  // A lone variant becomes the item schema directly; anyOf appears only from two tools on.
  Json items = variants.size() == 1 ? std::move(variants.front()) : Json{{"anyOf", std::move(variants)}};
  Json schema = {{"type", "object"},
                 {"additionalProperties", false},
                 {"properties",
                  {{"action", {{"type", "string"}, {"enum", Json::array({"reply", "call_tools"})}}},
                   {"text", {{"type", "string"}}},
                   {"tool_calls", {{"type", "array"}, {"items", std::move(items)}}}}},
                 {"required", Json::array({"action", "text", "tool_calls"})}};
  return ReplySchema{std::move(schema), std::move(plans), true};
}

std::expected<Json, std::string> decode_tool_arguments(const ReplySchema& schema, std::string_view name,
                                                       const Json& arguments) {
  if (schema.typed) {
    const auto plan = schema.plans.find(std::string(name));
    // Names without a plan, plans of kind json_string and untyped schemas all share the lenient
    // decoding below.
    if (plan != schema.plans.end() && plan->second.kind != ArgumentPlan::Kind::json_string) {
      return apply_argument_plan(plan->second, arguments, "");
    }
  }
  if (arguments.is_string()) {
    const std::string_view text = trim_unicode_whitespace(arguments.get_ref<const std::string&>());
    if (text.empty()) return Json::object();
    auto parsed = parse_json(text);
    if (!parsed) return std::unexpected("not JSON: " + parsed.error().message);
    // Any JSON value is accepted from a string, not just an object: "[1,2]" comes back as an
    // array.
    return std::move(*parsed);
  }
  if (arguments.is_object()) return arguments;
  // Null, numbers and bare arrays end up as no arguments: 7 becomes {}, and so does [1,2] when it
  // is not inside a string.
  return Json::object();
}

std::expected<StructuredReply, ModelError> read_structured_reply(std::string_view tool,
                                                                 std::atomic<std::uint64_t>& call_counter,
                                                                 const Json& object, const ReplySchema& schema) {
  StructuredReply reply;
  if (const auto text = object.find("text"); text != object.end() && text->is_string()) reply.text = *text;
  // This return comes before the counter is touched and ignores whatever tool_calls holds. A
  // missing or unknown action is not "reply", so it is read as a request for tools.
  if (const auto action = object.find("action"); action != object.end() && *action == Json("reply")) return reply;
  // The number is used up even when tool_calls turns out missing or empty. The atomic increment
  // gives overlapping readers different numbers.
  const std::uint64_t n = call_counter.fetch_add(1);
  const auto calls = object.find("tool_calls");
  if (calls == object.end() || !calls->is_array()) return reply;
  for (std::size_t i = 0; i < calls->size(); ++i) {
    const Json& element = (*calls)[i];
    std::string name;
    if (const auto found = element.find("name"); element.is_object() && found != element.end() && found->is_string()) {
      name = std::string(trim_unicode_whitespace(found->get_ref<const std::string&>()));
    }
    // A skipped element still advances i, so ids show the position in tool_calls and may have
    // gaps. Past this point the element is known to be an object.
    if (name.empty()) continue;
    const auto found = element.find("arguments");
    auto arguments = decode_tool_arguments(schema, name, found != element.end() ? *found : Json());
    // One undecodable call fails the whole reply, including calls already decoded, so a caller
    // never gets part of a batch.
    if (!arguments) {
      return std::unexpected(malformed_error(std::string(tool), "arguments for " + name + ": " + arguments.error()));
    }
    reply.calls.push_back(ToolCall{std::string(tool) + "_" + std::to_string(n) + "_" + std::to_string(i), name,
                                   std::move(*arguments)});
  }
  return reply;
}

}  // namespace qiv::model::reply
