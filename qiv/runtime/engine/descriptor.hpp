// Action descriptors and grant keys: what a tool adapter says about each
// action it offers, and how a lasting grant of that action matches later
// calls.
//
// JSON of a descriptor, keys in this order (record kit form below):
//   name, summary, risk, input_schema    required; always written
//   output_schema                        null when absent; always written
//   capabilities                         written only when not empty
//   reuse                                "auto" when absent; always written
//   ask_each_time, person_only           written only when true
//   grant                                a GrantKey; null or absent is none
//   once_a_turn, auto_eligible, stays_in_plan, ends_with_short_reply
//                                        written only when true
// A descriptor may also be read from an array of these fourteen values in
// order, of which the first four must be given. Flags refuse null.
//
// JSON of a grant key: {"group": "...", "fields": [...], "fold_case": true}
// with fold_case written only when true; or the array [group, fields,
// fold_case?].
//
//   auto d = ActionDescriptor::make("files.write", "write a file", RiskTier::mutate);
//   d.grant = GrantKey{"files.write", {"path"}};
//   std::string digest = descriptor_digest(d);  // 64 hex digits
//   std::optional<std::string> cls = grant_key_render(*d.grant, input);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/risk.hpp"

namespace qiv::runtime {

// Whether a model may reuse an earlier result of the action.
enum class Reuse { auto_, stable, volatile_ };

struct GrantKey {
  std::string group;
  std::vector<std::string> fields;  // names of input members, in order
  bool fold_case = false;
};

struct ActionDescriptor {
  std::string name;  // "<namespace>.<word>"
  std::string summary;
  RiskTier risk = RiskTier::read;
  Json input_schema;
  Json output_schema;  // null when there is none
  std::vector<std::string> capabilities;
  Reuse reuse = Reuse::auto_;
  bool ask_each_time = false;
  bool person_only = false;
  std::optional<GrantKey> grant;
  bool once_a_turn = false;
  bool auto_eligible = false;
  bool stays_in_plan = false;
  bool ends_with_short_reply = false;

  // A descriptor with the input schema {"type":"object","properties":{}},
  // the output schema {"type":"object"} and nothing else set.
  static ActionDescriptor make(std::string name, std::string summary, RiskTier risk);
  // The grant key {group, fields, fold_case false}, replacing any earlier one.
  ActionDescriptor with_grant(std::string group, std::vector<std::string> fields) && {
    grant = GrantKey{std::move(group), std::move(fields), false};
    return std::move(*this);
  }
};

// The BLAKE3 hex of the descriptor's compact JSON text: changes whenever any
// member that reaches the JSON form changes.
std::string descriptor_digest(const ActionDescriptor& descriptor);

// The approval class of a call from the key: the group alone when the key
// names no fields; else the group, ":" and the values of the named input
// members joined by "@". A value is "" for a missing member or null, a
// string with its runs of white space made one blank and its ends trimmed,
// any other value its compact JSON text; lower-cased when fold_case is set.
// Inside a value "%" is written "%25" and "@" "%40", so that two different
// calls never render to the same class. None when every value is empty.
std::optional<std::string> grant_key_render(const GrantKey& key, const Json& input);

// The one-line label of a call with its values: the preview of a call the
// engine holds for approval, and the line of a stored call (the harness's
// brief of a call a running turn asks about names its keys only). The
// action name, "(", the first four members of the input object as key=value
// (a string value in double quotes, any other value as JSON text; line
// breaks shown as "⏎", a value over 48 characters cut to 48 and "…"), joined
// by ", ", then ", …" when the object has more members, then ")". Not an
// object, or empty: the name and "()".
std::string format_call_brief_with_values(std::string_view action, const Json& input);

}  // namespace qiv::runtime

template <>
struct qiv::rec::EnumForm<qiv::runtime::Reuse> {
  static constexpr std::string_view names[] = {"auto", "stable", "volatile"};
};

template <>
struct qiv::rec::Form<qiv::runtime::GrantKey> {
  static constexpr std::string_view name = "GrantKey";
  static constexpr auto fields = Table{required("group", &qiv::runtime::GrantKey::group),
                                       required("fields", &qiv::runtime::GrantKey::fields),
                                       defaulted("fold_case", &qiv::runtime::GrantKey::fold_case, omit_false)};
};

template <>
struct qiv::rec::Form<qiv::runtime::ActionDescriptor> {
  using D = qiv::runtime::ActionDescriptor;
  static constexpr std::string_view name = "ActionDescriptor";
  static constexpr auto fields = Table{
      required("name", &D::name),
      required("summary", &D::summary),
      required("risk", &D::risk),
      required("input_schema", &D::input_schema),
      defaulted("output_schema", &D::output_schema, always),
      defaulted("capabilities", &D::capabilities, omit_empty),
      defaulted("reuse", &D::reuse, always),
      defaulted("ask_each_time", &D::ask_each_time, omit_false),
      defaulted("person_only", &D::person_only, omit_false),
      defaulted("grant", &D::grant, omit_none),
      defaulted("once_a_turn", &D::once_a_turn, omit_false),
      defaulted("auto_eligible", &D::auto_eligible, omit_false),
      defaulted("stays_in_plan", &D::stays_in_plan, omit_false),
      defaulted("ends_with_short_reply", &D::ends_with_short_reply, omit_false)};
};

// Compiled once, in descriptor.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::runtime::GrantKey);
QIV_RECORD_OUT_OF_LINE(qiv::runtime::ActionDescriptor);
