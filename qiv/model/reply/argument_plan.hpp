// Host tools' argument schemas in the strict form a structured-output model
// accepts (every object closed, every property required, optional ones
// nullable, few keywords), and the plan that turns the model's arguments
// back into the shape the tool expects.
//
//   SchemaCounters counters;
//   auto [strict, plan] = normalize_or_string(tool.parameters, 4, counters);
//   ...                                    // the model answers within `strict`
//   auto arguments = apply_argument_plan(plan, std::move(sent), "");
//
// A node that cannot be made strict becomes a string field carrying JSON
// text, at the place where it stands; the plan parses it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"

namespace qiv::model::reply {

struct FieldPlan;
struct VariantPlan;

struct ArgumentPlan {
  enum class Kind { as_is, json_string, object_fields, array_items, any_of };
  Kind kind = Kind::as_is;
  std::vector<FieldPlan> fields;     // object_fields, in property order
  std::vector<ArgumentPlan> items;   // array_items: exactly one, for every element
  std::vector<VariantPlan> variants; // any_of, in member order

  static ArgumentPlan as_is() { return {}; }
  static ArgumentPlan json_string() { return {Kind::json_string, {}, {}, {}}; }
  bool is_as_is() const { return kind == Kind::as_is; }
  friend bool operator==(const ArgumentPlan&, const ArgumentPlan&) = default;
};

struct FieldPlan {
  std::string name;
  ArgumentPlan plan;
  // The property was optional and did not allow null: a null means absent.
  bool drop_null = false;
  friend bool operator==(const FieldPlan&, const FieldPlan&) = default;
};

struct VariantPlan {
  std::set<std::string> names;  // the property names of one object variant
  ArgumentPlan plan;
  friend bool operator==(const VariantPlan&, const VariantPlan&) = default;
};

// Sizes of the reply schema being built, from the reply object itself
// (action, text, tool_calls; "reply", "call_tools").
struct SchemaCounters {
  std::uint64_t properties = 3;
  std::uint64_t enum_values = 2;
  std::uint64_t chars = 35;
  bool over_limit = false;  // one enumeration is too large
};

struct Normalized {
  Json schema;
  ArgumentPlan plan;
};

// The string field a node that cannot be made strict becomes.
Json json_string_field();

// Strict schema and plan, or the JSON-string field with the json_string plan.
Normalized normalize_or_string(const Json& node, std::size_t depth, SchemaCounters& counters);
// None when the node cannot be made strict.
std::optional<Normalized> normalize_schema(const Json& node, std::size_t depth, SchemaCounters& counters);

Json make_nullable(Json strict);
bool accepts_null(const Json& strict);    // on a strict schema
bool allows_null(const Json& tool_node);  // on a schema as the tool gave it

// The model's value turned back; an error text names where, after `path`.
[[nodiscard]] std::expected<Json, std::string> apply_argument_plan(const ArgumentPlan& plan, Json value,
                                                                   std::string_view path);

}  // namespace qiv::model::reply
