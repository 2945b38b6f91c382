/*
 * Checks both directions of the argument plan: the strict schema and counters made from a tool's
 * schema, and the tool-shaped arguments recovered from what a model sends. Most cases sit in
 * tables of JSON text that run through normalize, which supplies a starting depth and throws the
 * counters away. The decoding table takes its plan from the normaliser, so a change there can also
 * break decoding cases.
 */
#include "qiv/model/reply/argument_plan.hpp"

#include <gtest/gtest.h>

#include "qiv/testing/json_text.hpp"

namespace qiv::model::reply {
namespace {

Json argument_plan_json(std::string_view text) { return testing::json_text(text); }

// The default depth of 4 is the starting point for the table cases. The depth test relies on it
// too, so changing it moves the level at which nested objects stop being strict.
Normalized normalize(std::string_view schema, std::size_t depth = 4) {
  SchemaCounters counters;
  return normalize_or_string(argument_plan_json(schema), depth, counters);
}

// The printed form of json_string_field(). It has to be changed together with that function,
// including the order of the keys.
constexpr std::string_view kStringField = R"({"type":"string","description":"JSON, written as a string"})";

// `as_is` tells whether the plan should leave arguments untouched. It is false for string fields
// and for optional properties whose null has to be dropped.
struct StrictCase {
  std::string_view name;
  std::string_view schema;
  std::string_view strict;
  bool as_is;
};

TEST(SchemaNormaliser, WritesTheStrictForms) {
  const StrictCase cases[] = {
      {"optional property nullable", R"({"type":"object","properties":{"a":{"type":"string"}}})",
       R"({"type":"object","additionalProperties":false,"properties":{"a":{"anyOf":[{"type":"string"},{"type":"null"}]}},"required":["a"]})",
       false},
      {"required property kept", R"({"type":"object","properties":{"a":{"type":"string","description":"d"}},"required":["a"]})",
       R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"string"}},"required":["a"]})", true},
      {"optional nullable list not wrapped again", R"({"type":"object","properties":{"a":{"type":["string","null"]}}})",
       R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":["string","null"]}},"required":["a"]})",
       true},
      {"oneOf written as anyOf", R"({"oneOf":[{"type":"string"},{"type":"integer"}]})",
       R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", true},
      {"enum types, integer folded into number", R"({"enum":[1,2.5,"x"]})",
       R"({"type":["number","string"],"enum":[1,2.5,"x"]})", true},
      {"const", R"({"const":true})", R"({"type":"boolean","enum":[true]})", true},
      {"object or null", R"({"type":["object","null"],"properties":{"x":{"type":"integer"}},"required":["x"]})",
       R"({"anyOf":[{"type":"object","additionalProperties":false,"properties":{"x":{"type":"integer"}},"required":["x"]},{"type":"null"}]})",
       true},
      {"object or array", R"({"type":["object","array"]})", kStringField, false},
      {"ref", R"({"$ref":"#/$defs/x"})", kStringField, false},
      {"open additionalProperties", R"({"type":"object","properties":{},"additionalProperties":true})", kStringField, false},
      {"schema additionalProperties", R"({"type":"object","additionalProperties":{"type":"string"}})", kStringField, false},
      {"object without properties", R"({"type":"object"})", kStringField, false},
      {"closed empty object", R"({"type":"object","additionalProperties":false})",
       R"({"type":"object","additionalProperties":false,"properties":{},"required":[]})", true},
      {"array", R"({"type":"array","items":{"type":"number"},"minItems":1})", R"({"type":"array","items":{"type":"number"}})",
       true},
      {"array of schemas", R"({"type":"array","items":[{"type":"number"}]})", kStringField, false},
      {"single allOf", R"({"allOf":[{"type":"string"}]})", R"({"type":"string"})", true},
      {"allOf beside type", R"({"type":"string","allOf":[{"type":"string"}]})", kStringField, false},
      {"nullable keyword", R"({"type":"integer","nullable":true})", R"({"anyOf":[{"type":"integer"},{"type":"null"}]})", true},
      {"empty schema", R"({})", kStringField, false},
      {"variants with the same names", R"({"anyOf":[{"properties":{"a":{"$ref":"x"}},"required":["a"]},{"properties":{"a":{"type":"string"}},"required":["a"]}]})",
       kStringField, false},
  };
  for (const auto& c : cases) {
    const auto result = normalize(c.schema);
    // Printed text is compared rather than Json values, so the order of keys is part of what is
    // checked.
    EXPECT_EQ(print_json(result.schema), c.strict) << c.name;
    EXPECT_EQ(result.plan.is_as_is(), c.as_is) << c.name;
  }
}

TEST(SchemaNormaliser, ObjectDepthStopsPastTen) {
  const auto nested = [](int levels) {
    std::string schema = R"({"type":"string"})";
    // Wraps from the inside out: the string ends up innermost and each round adds one object
    // around it.
    for (int i = 0; i < levels; ++i) schema = R"({"type":"object","properties":{"n":)" + schema + R"(},"required":["n"]})";
    return schema;
  };
  // From depth 4, the seventh object is at depth 10 and still strict; an
  // eighth at depth 11 becomes the string field.
  EXPECT_EQ(normalize(nested(7)).plan, ArgumentPlan::as_is());
  // Just the innermost object falls back to the string field. The seven around it stay strict, yet
  // their plans are no longer as_is, because each has to lead down to the field that needs
  // parsing.
  const auto deep = normalize(nested(8));
  ASSERT_EQ(deep.plan.kind, ArgumentPlan::Kind::object_fields);
  EXPECT_NE(print_json(deep.schema).find(kStringField), std::string::npos);
}

TEST(SchemaNormaliser, CountsEnumerationsAndFlagsOneTooLarge) {
  // `values` distinct strings totalling `bytes`.
  const auto counted = [](std::size_t values, std::size_t bytes) {
    Json list = Json::array();
    for (std::size_t i = 0; i < values; ++i) {
      std::string value = std::to_string(i);
      // All values but the last are 59 bytes long, and the last takes the rest. For 251 values and
      // 15,001 bytes that is 250 * 59 = 14,750 plus 251. The index at the front keeps the values
      // distinct after padding.
      value.resize(i + 1 < values ? 59 : bytes - 59 * (values - 1), 'x');
      list.push_back(value);
    }
    SchemaCounters counters;
    normalize_or_string(Json{{"enum", list}}, 4, counters);
    return counters;
  };
  const auto big = counted(251, 15'001);
  // The counters do not start at zero: 2 enumeration values and 35 characters belong to the reply
  // object itself.
  EXPECT_EQ(big.enum_values, 2u + 251u);
  EXPECT_EQ(big.chars, 35u + 15'001u);
  EXPECT_TRUE(big.over_limit);
  // One byte less, or one value less even with far more bytes, leaves the flag unset: both bounds
  // have to be exceeded.
  EXPECT_FALSE(counted(251, 15'000).over_limit);
  EXPECT_FALSE(counted(250, 20'000).over_limit);
  // The schema has no `type`, so it is taken as an object because of `properties`. Its names "ab"
  // and "c" raise the properties from 3 to 5 and the characters from 35 to 38.
  const auto props = [] {
    SchemaCounters counters;
    normalize_or_string(argument_plan_json(R"({"properties":{"ab":{"type":"string"},"c":{"type":"string"}}})"), 4, counters);
    return counters;
  }();
  EXPECT_EQ(props.properties, 5u);
  EXPECT_EQ(props.chars, 38u);
}

// `error` is the beginning of the expected message and is looked at only when `decoded` is empty.
struct DecodeCase {
  std::string_view name;
  std::string_view schema;
  std::string_view sent;
  std::string_view decoded;  // empty: an error is expected
  std::string_view error;
};

// Besides plain round trips, the table covers a null that is dropped or kept depending on the
// tool's schema, error paths through nested arrays, and variants picked by their property names.
// An object that fits no variant, {"z":null}, has to come back unchanged.
TEST(ArgumentPlan, TurnsTheModelsArgumentsBack) {
  const DecodeCase cases[] = {
      {"optional null dropped", R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":null})", "{}", ""},
      {"optional value kept", R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":"x"})", R"({"a":"x"})", ""},
      {"nullable null kept", R"({"type":"object","properties":{"a":{"type":["string","null"]}}})", R"({"a":null})",
       R"({"a":null})", ""},
      {"ref decoded from JSON text", R"({"type":"object","properties":{"f":{"$ref":"#/x"}},"required":["f"]})",
       R"({"f":"{\"x\": 1}"})", R"({"f":{"x":1}})", ""},
      {"ref given a number", R"({"type":"object","properties":{"f":{"$ref":"#/x"}},"required":["f"]})", R"({"f":5})", "",
       "`f` should be JSON written as a string, got 5"},
      {"nested path", R"({"type":"object","properties":{"filters":{"type":"array","items":{"type":"object","properties":{"value":{"$ref":"#"}},"required":["value"]}}},"required":["filters"]})",
       R"({"filters":[{"value":"1"},{"value":"2"},{"value":"{x"}]})", "", "`filters[2].value` is not JSON: "},
      {"whole arguments as JSON text", R"({"type":"object"})", R"("{\"k\":[1]}")", R"({"k":[1]})", ""},
      {"whole arguments not a string", R"({"type":"object"})", R"({"k":1})", "",
       R"(the arguments should be JSON written as a string, got {"k":1})"},
      {"variant chosen by its names",
       R"({"anyOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"b":{"type":"string"}},"required":["b"]}]})",
       R"({"a":null})", "{}", ""},
      {"no variant matches", R"({"anyOf":[{"properties":{"a":{"type":"string"}}},{"type":"string"}]})", R"({"z":null})",
       R"({"z":null})", ""},
  };
  for (const auto& c : cases) {
    const auto normalized = normalize(c.schema);
    // What was sent is not checked against the strict schema; the plan alone decides. The empty
    // path makes errors at the root speak of "the arguments".
    const auto decoded = apply_argument_plan(normalized.plan, argument_plan_json(c.sent), "");
    if (c.decoded.empty()) {
      ASSERT_FALSE(decoded) << c.name;
      // A prefix is enough here, because the JSON parser's own message follows "is not JSON: " and
      // is not fixed by this test.
      EXPECT_TRUE(decoded.error().starts_with(c.error)) << c.name << ": " << decoded.error();
    } else {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error();
      EXPECT_EQ(print_json(*decoded), c.decoded) << c.name;
    }
  }
}

// Covers the ways a tool's schema can permit null. In the oneOf case the string member does not,
// but the empty schema beside it accepts anything, and one such member is enough.
TEST(ArgumentPlan, NullAllowedByTheToolsSchema) {
  for (const auto* schema : {"true", "{}", R"({"nullable":true})", R"({"type":"null"})", R"({"type":["null"]})",
                             R"({"enum":[1,null]})", R"({"const":null})", R"({"oneOf":[{"type":"string"},{}]})"}) {
    EXPECT_TRUE(allows_null(argument_plan_json(schema))) << schema;
  }
  // The boolean schema false accepts nothing, so it does not accept null either, in contrast to
  // true above.
  for (const auto* schema : {"false", R"({"type":"string"})", R"({"enum":[1]})", R"({"anyOf":[{"type":"string"}]})"}) {
    EXPECT_FALSE(allows_null(argument_plan_json(schema))) << schema;
  }
}

}  // namespace
}  // namespace qiv::model::reply
