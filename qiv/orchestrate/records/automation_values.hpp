// The small values of automations, all tagged by "kind" (written first):
//
//   Port        "text" or "files": what an input or a binding carries.
//   Binding     where a piece of a step's input comes from: literal text, a
//               stored artifact, a declared input, the previous step's output.
//   Bound       what an allowed action's input field is held to: a fixed
//               value, a declared input, a path under a workspace prefix, or
//               nothing ("free", which ignores any other key).
//   InputValue  the value given for one declared input: text or artifact ids.
//   Quota       at most `count` uses per window of `window_ms`.
//   RunOrigin   what started a run: a manual start, a due schedule slot, a
//               schedule's run-now, a webhook delivery.
//
// Every variant but "free" refuses keys it does not know, and every field is
// required. Run ids and request digests hash the compact text of these forms,
// so their bytes are fixed.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"

namespace qiv::orchestrate {

enum class Port { text, files };

struct LiteralBinding {
  std::string text;
};
struct ArtifactBinding {
  std::string id;
};
struct InputBinding {
  std::string name;
  Port port = Port::text;
};
struct StepBinding {
  std::string step;
  Port port = Port::text;
};
struct Binding : std::variant<LiteralBinding, ArtifactBinding, InputBinding, StepBinding> {
  using variant::variant;
};

struct LiteralBound {
  Json value;
};
struct InputBound {
  std::string name;
};
struct WorkspacePathBound {
  std::string prefix;
};
struct FreeBound {};
struct Bound : std::variant<LiteralBound, InputBound, WorkspacePathBound, FreeBound> {
  using variant::variant;
};

struct TextInput {
  std::string value;
};
struct FilesInput {
  std::vector<std::string> ids;
};
struct InputValue : std::variant<TextInput, FilesInput> {
  using variant::variant;
};

struct Quota {
  std::uint32_t count = 0;
  std::uint64_t window_ms = 0;

  // The start of the epoch-aligned window that holds `at_ms`; a zero window
  // defines none and is refused.
  [[nodiscard]] std::expected<std::uint64_t, OrchError> window_start(std::uint64_t at_ms) const;
};

struct ManualOrigin {
  std::string request;
};
struct ScheduleOrigin {
  std::string schedule;
  std::uint64_t slot_ms = 0;
};
struct ScheduleManualOrigin {
  std::string schedule;
  std::string request;
};
struct WebhookOrigin {
  std::string endpoint;
  std::string source;
  std::string account;
  std::string event;
};
struct RunOrigin : std::variant<ManualOrigin, ScheduleOrigin, ScheduleManualOrigin, WebhookOrigin> {
  using variant::variant;
};

// Every text of the origin at most 256 bytes, not blank, without control
// characters; refused with "an execution needs a bounded trigger identity".
[[nodiscard]] std::expected<void, OrchError> run_origin_check_identity(const RunOrigin& origin);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::EnumForm<qiv::orchestrate::Port> {
  static constexpr std::string_view names[] = {"text", "files"};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::LiteralBinding> {
  using T = qiv::orchestrate::LiteralBinding;
  static constexpr std::string_view name = "Literal";
  static constexpr auto fields = Table{required("text", &T::text)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::ArtifactBinding> {
  using T = qiv::orchestrate::ArtifactBinding;
  static constexpr std::string_view name = "Artifact";
  static constexpr auto fields = Table{required("id", &T::id)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::InputBinding> {
  using T = qiv::orchestrate::InputBinding;
  static constexpr std::string_view name = "Input";
  static constexpr auto fields = Table{required("name", &T::name), required("port", &T::port)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::StepBinding> {
  using T = qiv::orchestrate::StepBinding;
  static constexpr std::string_view name = "Step";
  static constexpr auto fields = Table{required("step", &T::step), required("port", &T::port)};
};
template <>
struct qiv::rec::UnionForm<qiv::orchestrate::Binding> {
  static constexpr std::string_view name = "Binding";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr bool deny_unknown = true;
  static constexpr auto variants = Table{
      variant<qiv::orchestrate::LiteralBinding>("literal"), variant<qiv::orchestrate::ArtifactBinding>("artifact"),
      variant<qiv::orchestrate::InputBinding>("input"), variant<qiv::orchestrate::StepBinding>("step")};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::LiteralBound> {
  using T = qiv::orchestrate::LiteralBound;
  static constexpr std::string_view name = "Literal";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("value", &T::value)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::InputBound> {
  using T = qiv::orchestrate::InputBound;
  static constexpr std::string_view name = "Input";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("name", &T::name)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::WorkspacePathBound> {
  using T = qiv::orchestrate::WorkspacePathBound;
  static constexpr std::string_view name = "WorkspacePath";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("prefix", &T::prefix)};
};
// "free" is a unit variant: any other key beside the tag is ignored.
template <>
struct qiv::rec::UnionForm<qiv::orchestrate::Bound> {
  static constexpr std::string_view name = "Bound";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr auto variants = Table{
      variant<qiv::orchestrate::LiteralBound>("literal"), variant<qiv::orchestrate::InputBound>("input"),
      variant<qiv::orchestrate::WorkspacePathBound>("workspace_path"), variant<qiv::orchestrate::FreeBound>("free")};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::TextInput> {
  using T = qiv::orchestrate::TextInput;
  static constexpr std::string_view name = "Text";
  static constexpr auto fields = Table{required("value", &T::value)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::FilesInput> {
  using T = qiv::orchestrate::FilesInput;
  static constexpr std::string_view name = "Files";
  static constexpr auto fields = Table{required("ids", &T::ids)};
};
template <>
struct qiv::rec::UnionForm<qiv::orchestrate::InputValue> {
  static constexpr std::string_view name = "InputValue";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr bool deny_unknown = true;
  static constexpr auto variants =
      Table{variant<qiv::orchestrate::TextInput>("text"), variant<qiv::orchestrate::FilesInput>("files")};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::Quota> {
  using T = qiv::orchestrate::Quota;
  static constexpr std::string_view name = "Quota";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("count", &T::count), required("window_ms", &T::window_ms)};
};

template <>
struct qiv::rec::Form<qiv::orchestrate::ManualOrigin> {
  using T = qiv::orchestrate::ManualOrigin;
  static constexpr std::string_view name = "Manual";
  static constexpr auto fields = Table{required("request", &T::request)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::ScheduleOrigin> {
  using T = qiv::orchestrate::ScheduleOrigin;
  static constexpr std::string_view name = "Schedule";
  static constexpr auto fields = Table{required("schedule", &T::schedule), required("slot_ms", &T::slot_ms)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::ScheduleManualOrigin> {
  using T = qiv::orchestrate::ScheduleManualOrigin;
  static constexpr std::string_view name = "ScheduleManual";
  static constexpr auto fields = Table{required("schedule", &T::schedule), required("request", &T::request)};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::WebhookOrigin> {
  using T = qiv::orchestrate::WebhookOrigin;
  static constexpr std::string_view name = "Webhook";
  static constexpr auto fields = Table{required("endpoint", &T::endpoint), required("source", &T::source),
                                       required("account", &T::account), required("event", &T::event)};
};
template <>
struct qiv::rec::UnionForm<qiv::orchestrate::RunOrigin> {
  static constexpr std::string_view name = "RunOrigin";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr bool deny_unknown = true;
  static constexpr auto variants = Table{
      variant<qiv::orchestrate::ManualOrigin>("manual"), variant<qiv::orchestrate::ScheduleOrigin>("schedule"),
      variant<qiv::orchestrate::ScheduleManualOrigin>("schedule_manual"),
      variant<qiv::orchestrate::WebhookOrigin>("webhook")};
};

// Compiled once, in automation_values.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::LiteralBinding);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::ArtifactBinding);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::InputBinding);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::StepBinding);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Binding);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::LiteralBound);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::InputBound);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WorkspacePathBound);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Bound);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::TextInput);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::FilesInput);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::InputValue);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Quota);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::ManualOrigin);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::ScheduleOrigin);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::ScheduleManualOrigin);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::WebhookOrigin);
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::RunOrigin);
