/*
 * Turns a tool's JSON schema into a strict schema together with a plan, and later runs that plan
 * over the arguments a model sends. Work enters through normalize_or_string, passes
 * normalize_schema and normalize_keywords, and branches into helpers for objects, arrays, type
 * lists, enumerations and variants, which recurse into their children. A nullopt means "cannot be
 * strict" and travels up to the nearest normalize_or_string, which puts a JSON-string field there;
 * the root, object properties and array items are such places. One SchemaCounters object is passed
 * by reference through the whole walk and collects sizes. apply_argument_plan follows the same
 * nesting in the plan.
 */
#include "qiv/model/limits.hpp"
#include "qiv/model/reply/argument_plan.hpp"

#include <array>
#include <algorithm>

namespace qiv::model::reply {

namespace {


// A node carrying one of these keys is turned down whatever else it says. The test looks at the
// node's own keys; children are tested when the walk reaches them.
constexpr std::array<std::string_view, 16> kUnsupportedKeywords = {
    "$ref",     "$defs",          "definitions",       "not",          "if",
    "then",     "else",           "patternProperties", "dependentSchemas", "dependentRequired",
    "dependencies", "prefixItems", "unevaluatedProperties", "unevaluatedItems", "propertyNames",
    "contains"};

// Types that are complete by name alone. "object" and "array" are absent because they need their
// properties or items normalised too.
bool is_simple_type(std::string_view name) {
  return name == "null" || name == "string" || name == "number" || name == "integer" || name == "boolean";
}

bool holds(const Json& node, std::string_view key) { return node.contains(key); }

bool holds_any(const Json& node, std::initializer_list<std::string_view> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view key) { return holds(node, key); });
}

// Declared ahead because normalize_type_list calls it, while it in turn calls the helpers defined
// before it.
std::optional<Normalized> normalize_keywords(const Json& node, std::size_t depth, SchemaCounters& counters);

// Succeeds for an object that lists its properties or is explicitly closed. A property that cannot
// be strict does not fail the object, since normalize_or_string replaces just that property.
std::optional<Normalized> normalize_object(const Json& node, std::size_t depth, SchemaCounters& counters) {
  if (depth > kMaxObjectDepth) return std::nullopt;
  const auto additional = node.find("additionalProperties");
  // Closed means literally false. Both `true` and a schema here would let in names that a strict
  // object cannot list, so the node is turned down.
  const bool closed = additional != node.end() && *additional == Json(false);
  if (additional != node.end() && !closed) return std::nullopt;
  const auto properties = node.find("properties");
  // Without `properties`, the object passes only when closed, and then it is the empty object. A
  // bare {"type":"object"} allows unknown content and becomes a string field further up.
  if (properties != node.end() ? !properties->is_object() : !closed) return std::nullopt;

  // A `required` that is not an array counts as empty, and entries that are not strings are
  // skipped. Names that have no matching property have no effect.
  std::set<std::string> required;
  if (const auto r = node.find("required"); r != node.end() && r->is_array()) {
    for (const auto& name : *r) {
      if (name.is_string()) required.insert(name.get<std::string>());
    }
  }
  Json strict_properties = Json::object();
  Json all_names = Json::array();
  std::vector<FieldPlan> fields;
  if (properties != node.end()) {
    for (const auto& [name, schema] : properties->items()) {
      counters.properties += 1;
      counters.chars += name.size();
      auto [strict, plan] = normalize_or_string(schema, depth + 1, counters);
      bool drop_null = false;
      // The strict form requires every property, so an optional one is made nullable and null
      // stands for "left out". Whether null was already meaningful must be asked of the tool's own
      // schema, because the strict one accepts null by now.
      if (!required.contains(name)) {
        strict = make_nullable(std::move(strict));
        drop_null = !allows_null(schema);
      }
      // Just the properties that need work on the way back are listed. If there are none, the
      // object's plan stays as_is and its parent need not list it either.
      if (drop_null || !plan.is_as_is()) fields.push_back(FieldPlan{name, std::move(plan), drop_null});
      strict_properties[name] = std::move(strict);
      all_names.push_back(name);
    }
  }
  Json strict = {{"type", "object"},
                 {"additionalProperties", false},
                 {"properties", std::move(strict_properties)},
                 {"required", std::move(all_names)}};
  ArgumentPlan plan;
  if (!fields.empty()) plan = ArgumentPlan{ArgumentPlan::Kind::object_fields, std::move(fields), {}, {}};
  return Normalized{std::move(strict), std::move(plan)};
}

// Needs one schema object for all elements; a list of schemas by position is turned down. Other
// keywords such as minItems are not carried over. An element schema that cannot be strict becomes
// a string field while the array itself stays.
std::optional<Normalized> normalize_array(const Json& node, std::size_t depth, SchemaCounters& counters) {
  if (depth > kMaxObjectDepth) return std::nullopt;
  const auto items = node.find("items");
  if (items == node.end() || !items->is_object()) return std::nullopt;
  auto [strict_items, inner] = normalize_or_string(*items, depth + 1, counters);
  ArgumentPlan plan;
  if (!inner.is_as_is()) plan = ArgumentPlan{ArgumentPlan::Kind::array_items, {}, {std::move(inner)}, {}};
  return Normalized{Json{{"type", "array"}, {"items", std::move(strict_items)}}, std::move(plan)};
}

// Handles `type` given as a list. A list of simple types is copied; otherwise there must be
// exactly one other name, with at most one "null" beside it. So ["object","null"] passes, while
// ["object","string"], ["object","array"] and the empty list are turned down.
std::optional<Normalized> normalize_type_list(const Json& node, std::size_t depth, SchemaCounters& counters) {
  const Json& types = node["type"];
  std::vector<std::string> names;
  for (const auto& t : types) {
    if (!t.is_string()) return std::nullopt;
    names.push_back(t.get<std::string>());
  }
  if (!names.empty() && std::all_of(names.begin(), names.end(), is_simple_type)) {
    return Normalized{Json{{"type", types}}, ArgumentPlan::as_is()};
  }
  std::vector<std::string> others;
  std::size_t nulls = 0;
  for (const auto& name : names) {
    if (!is_simple_type(name)) {
      others.push_back(name);
    } else if (name == "null") {
      ++nulls;
    } else {
      return std::nullopt;
    }
  }
  if (others.size() != 1 || nulls > 1) return std::nullopt;
  // The copy names a single type, so this second pass cannot come back here. It calls
  // normalize_keywords directly because the surrounding normalize_schema has already tested the
  // unsupported keywords and will apply `nullable` itself.
  Json single = node;
  single["type"] = others.front();
  auto result = normalize_keywords(single, depth, counters);
  if (!result) return std::nullopt;
  if (nulls == 1) result->schema = make_nullable(std::move(result->schema));
  return result;
}

// Derives the type from the values and ignores any `type` written beside them. An array or object
// among the values turns the node down. `const` arrives here too, as a list of one.
std::optional<Normalized> normalize_enum(const Json& values, SchemaCounters& counters) {
  if (!values.is_array() || values.empty()) return std::nullopt;
  std::vector<std::string> types;
  std::uint64_t total = 0;
  for (const auto& v : values) {
    std::string type;
    if (v.is_null()) {
      type = "null";
    } else if (v.is_boolean()) {
      type = "boolean";
    } else if (v.is_number_integer()) {
      type = "integer";
    } else if (v.is_number()) {
      type = "number";
    } else if (v.is_string()) {
      type = "string";
    } else {
      return std::nullopt;
    }
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
    // Strings count their bytes without quotes, other values the length of their JSON text: "x"
    // adds 1 and 2.5 adds 3.
    total += v.is_string() ? v.get_ref<const std::string&>().size() : print_json(v).size();
  }
  // "number" already covers integers. For [1, 2.5, "x"] the types found are integer, number and
  // string, and what remains is number and string.
  if (std::find(types.begin(), types.end(), "number") != types.end()) std::erase(types, "integer");
  counters.enum_values += values.size();
  counters.chars += total;
  // Both bounds must be passed within one enumeration. The flag is only ever set here, so a later
  // small enumeration does not clear it.
  if (values.size() > 250 && total > 15'000) counters.over_limit = true;
  Json type = types.size() == 1 ? Json(types.front()) : Json(types);
  return Normalized{Json{{"type", std::move(type)}, {"enum", values}}, ArgumentPlan::as_is()};
}

// Serves anyOf and oneOf, both written as anyOf. Members go through normalize_schema rather than
// normalize_or_string, so one member that cannot be strict turns down the whole choice.
std::optional<Normalized> normalize_variants(const Json& node, const Json& members, std::size_t depth,
                                             SchemaCounters& counters) {
  // Keywords beside the choice would constrain all members at once, which the plain anyOf written
  // below could not express.
  if (holds_any(node, {"type", "properties", "items", "additionalProperties", "enum"})) return std::nullopt;
  if (!members.is_array() || members.empty()) return std::nullopt;
  std::vector<Normalized> normalized;
  for (const auto& member : members) {
    auto result = normalize_schema(member, depth, counters);
    if (!result) return std::nullopt;
    normalized.push_back(std::move(*result));
  }
  // The names of an object member, none for any other member.
  const auto object_names = [](const Json& strict) -> std::optional<std::set<std::string>> {
    const auto type = strict.find("type");
    if (type == strict.end() || *type != Json("object")) return std::nullopt;
    std::set<std::string> names;
    for (const auto& [name, _] : strict["properties"].items()) names.insert(name);
    return names;
  };
  // Names are collected before the loop below moves the schemas out; afterwards there would be
  // nothing left to read.
  std::vector<std::optional<std::set<std::string>>> names;
  for (const auto& n : normalized) names.push_back(object_names(n.schema));
  std::vector<VariantPlan> variants;
  Json strict_members = Json::array();
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    // A member whose arguments need turning back must be recognisable in the answer. Strict
    // objects require all their names, so the set of names identifies a member, provided it is an
    // object and no other member has the same set. Members with an as_is plan need no entry, but
    // their names still take part in the comparison.
    if (!normalized[i].plan.is_as_is()) {
      if (!names[i]) return std::nullopt;
      for (std::size_t j = 0; j < normalized.size(); ++j) {
        if (j != i && names[j] == names[i]) return std::nullopt;
      }
      variants.push_back(VariantPlan{*names[i], std::move(normalized[i].plan)});
    }
    strict_members.push_back(std::move(normalized[i].schema));
  }
  ArgumentPlan plan;
  if (!variants.empty()) plan = ArgumentPlan{ArgumentPlan::Kind::any_of, {}, {}, std::move(variants)};
  return Normalized{Json{{"anyOf", std::move(strict_members)}}, std::move(plan)};
}

// The first keyword found decides, and the order matters: an enumeration wins over `type`, and
// `type` wins over guessing from `properties` or `items`. {"type":"string","enum":["a"]} is
// therefore handled as an enumeration.
std::optional<Normalized> normalize_keywords(const Json& node, std::size_t depth, SchemaCounters& counters) {
  if (const auto all = node.find("allOf"); all != node.end()) {
    if (!all->is_array() || all->size() != 1 || holds_any(node, {"type", "properties", "items", "additionalProperties"})) {
      return std::nullopt;
    }
    // A single allOf member means the same as the member itself, so it is unwrapped at the same
    // depth.
    return normalize_schema(all->front(), depth, counters);
  }
  if (const auto any = node.find("anyOf"); any != node.end()) return normalize_variants(node, *any, depth, counters);
  if (const auto one = node.find("oneOf"); one != node.end()) return normalize_variants(node, *one, depth, counters);
  if (const auto values = node.find("enum"); values != node.end()) return normalize_enum(*values, counters);
  if (const auto value = node.find("const"); value != node.end()) return normalize_enum(Json::array({*value}), counters);
  if (const auto type = node.find("type"); type != node.end()) {
    if (type->is_string()) {
      const auto& name = type->get_ref<const std::string&>();
      if (is_simple_type(name)) return Normalized{Json{{"type", name}}, ArgumentPlan::as_is()};
      if (name == "object") return normalize_object(node, depth, counters);
      if (name == "array") return normalize_array(node, depth, counters);
      return std::nullopt;
    }
    if (type->is_array()) return normalize_type_list(node, depth, counters);
    return std::nullopt;
  }
  if (holds(node, "properties")) return normalize_object(node, depth, counters);
  if (holds(node, "items")) return normalize_array(node, depth, counters);
  return std::nullopt;
}

// Where a decoding error stands: `a.b[2]` for ".a.b[2]", "the arguments" at
// the top.
std::string where(std::string_view path) {
  while (path.starts_with('.')) path.remove_prefix(1);
  if (path.empty()) return "the arguments";
  return "`" + std::string(path) + "`";
}

}  // namespace

Json json_string_field() { return Json{{"type", "string"}, {"description", "JSON, written as a string"}}; }

Normalized normalize_or_string(const Json& node, std::size_t depth, SchemaCounters& counters) {
  if (auto result = normalize_schema(node, depth, counters)) return std::move(*result);
  return Normalized{json_string_field(), ArgumentPlan::json_string()};
}

std::optional<Normalized> normalize_schema(const Json& node, std::size_t depth, SchemaCounters& counters) {
  // Boolean schemas and {} stop here: they put no constraint into keywords that a strict form
  // could be built from.
  if (!node.is_object() || node.empty()) return std::nullopt;
  for (const auto keyword : kUnsupportedKeywords) {
    if (holds(node, keyword)) return std::nullopt;
  }
  auto result = normalize_keywords(node, depth, counters);
  if (!result) return std::nullopt;
  // Applied after the keywords, so it works alike for each form the node can take. Any value other
  // than true has no effect.
  if (const auto nullable = node.find("nullable"); nullable != node.end() && *nullable == Json(true)) {
    result->schema = make_nullable(std::move(result->schema));
  }
  return result;
}

// Leaves a schema that already takes null unchanged, so calling it twice does not nest one anyOf
// inside another.
Json make_nullable(Json strict) {
  if (accepts_null(strict)) return strict;
  return Json{{"anyOf", Json::array({std::move(strict), Json{{"type", "null"}}})}};
}

bool accepts_null(const Json& strict) {
  if (!strict.is_object()) return false;
  const auto type = strict.find("type");
  if (type != strict.end() && type->is_string()) return *type == Json("null");
  if (type != strict.end() && type->is_array()) return std::find(type->begin(), type->end(), Json("null")) != type->end();
  const auto any = strict.find("anyOf");
  return any != strict.end() && any->is_array() && std::any_of(any->begin(), any->end(), accepts_null);
}

// One sign that null is permitted is enough. For a node such as {"$ref":"#/x"} there is none and
// the answer is false, so on an optional property a null is later read as absent.
bool allows_null(const Json& node) {
  if (!node.is_object()) return node == Json(true);
  if (node.empty()) return true;
  if (const auto n = node.find("nullable"); n != node.end() && *n == Json(true)) return true;
  if (const auto type = node.find("type"); type != node.end()) {
    if (*type == Json("null")) return true;
    if (type->is_array() && std::find(type->begin(), type->end(), Json("null")) != type->end()) return true;
  }
  if (const auto values = node.find("enum"); values != node.end() && values->is_array()) {
    if (std::any_of(values->begin(), values->end(), [](const Json& v) { return v.is_null(); })) return true;
  }
  if (const auto value = node.find("const"); value != node.end() && value->is_null()) return true;
  for (const auto key : {"anyOf", "oneOf"}) {
    const auto members = node.find(key);
    if (members != node.end() && members->is_array() && std::any_of(members->begin(), members->end(), allows_null)) {
      return true;
    }
  }
  return false;
}

// A value whose shape does not fit an object, array or variant plan is passed through unchanged;
// errors start only at json_string nodes. `path` grows on the way down, as in ".filters[2].value",
// and is used just for error texts.
std::expected<Json, std::string> apply_argument_plan(const ArgumentPlan& plan, Json value, std::string_view path) {
  switch (plan.kind) {
    case ArgumentPlan::Kind::as_is:
      return value;
    case ArgumentPlan::Kind::json_string: {
      if (!value.is_string()) {
        return std::unexpected(where(path) + " should be JSON written as a string, got " + print_json(value));
      }
      auto parsed = parse_json(value.get_ref<const std::string&>());
      if (!parsed) return std::unexpected(where(path) + " is not JSON: " + parsed.error().message);
      return std::move(*parsed);
    }
    case ArgumentPlan::Kind::object_fields: {
      if (!value.is_object()) return value;
      for (const auto& field : plan.fields) {
        const auto found = value.find(field.name);
        if (found == value.end()) continue;
        // The value is moved out before the erase, because erasing invalidates `found`.
        Json taken = std::move(*found);
        value.erase(field.name);
        // Null is settled before the field's plan runs. Otherwise an optional JSON-string field
        // sent as null would be reported as not being a string.
        if (taken.is_null()) {
          if (!field.drop_null) value[field.name] = nullptr;
          continue;
        }
        auto decoded = apply_argument_plan(field.plan, std::move(taken), std::string(path) + "." + field.name);
        if (!decoded) return std::unexpected(std::move(decoded).error());
        value[field.name] = std::move(*decoded);
      }
      return value;
    }
    case ArgumentPlan::Kind::array_items: {
      if (!value.is_array()) return value;
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto decoded =
            apply_argument_plan(plan.items.front(), std::move(value[i]), std::string(path) + "[" + std::to_string(i) + "]");
        if (!decoded) return std::unexpected(std::move(decoded).error());
        value[i] = std::move(*decoded);
      }
      return value;
    }
    case ArgumentPlan::Kind::any_of: {
      if (!value.is_object()) return value;
      std::set<std::string> names;
      for (const auto& [name, _] : value.items()) names.insert(name);
      // The names must match exactly. No match is not an error: it can be a member that needed no
      // plan, so the value is returned as sent.
      for (const auto& variant : plan.variants) {
        if (variant.names == names) return apply_argument_plan(variant.plan, std::move(value), path);
      }
      return value;
    }
  }
  return value;
}

}  // namespace qiv::model::reply
