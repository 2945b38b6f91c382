// Sample records of the record form tests: one of every field kind, width,
// union tagging and map order.
#pragma once

#include "qiv/core/record.hpp"

namespace {

using qiv::Json;
namespace rec = qiv::rec;

// ---- Sample records ----

struct Budget {
  // The form gives this member the name `usize`, so -1 is refused with `expected usize`, though
  // the C++ type is the same as that of `max_tokens`.
  std::optional<std::uint64_t> max_steps;
  std::optional<std::uint64_t> max_tokens;
  // The largest value is 4294967295; 4294967296 is refused instead of wrapping round to 0.
  std::optional<std::uint32_t> max_model_calls;
  std::optional<std::uint64_t> timeout_secs;
  std::optional<std::uint32_t> max_delegations;
};

// The three scopes hold the same data but are separate types, so the alternative held tells which
// kind it is.
struct ProjectScope {
  std::string id;
};
struct AgentScope {
  std::string id;
};
struct TaskScope {
  std::string id;
};
// Deriving from std::variant gives the union a type of its own, on which `UnionForm` can be
// specialised; the inherited constructors let it be built from an alternative.
struct RuleScope : std::variant<ProjectScope, AgentScope, TaskScope> {
  using variant::variant;
};

struct RuleBinding {
  std::string ruleset;
  std::optional<std::uint32_t> version;
  // `["task","t"]` and `{"scope":"task","id":"t"}` read to the same value, and the object is what
  // gets written.
  RuleScope scope;
};

struct TaskSpec {
  std::string objective;
  std::string context;
  std::vector<std::string> artifacts;
  std::vector<std::string> after;
  std::optional<Budget> budget;
  // None is written as null here, while `retry_delay_ms` below loses its key when it is none.
  std::optional<std::uint32_t> max_attempts;
  std::optional<std::uint64_t> retry_delay_ms;
  std::vector<RuleBinding> rules;
  std::optional<std::string> item;
  std::optional<std::string> report_to;
  std::optional<std::string> work;
  std::optional<std::string> thread;
  // This flag and the next two are written only when true; a missing key reads as false again, so
  // nothing is lost.
  bool reply = false;
  bool group_turn = false;
  bool person = false;
  std::vector<std::string> images;
  bool later = false;  // kept in memory only
};

// An optional field without a default must stand in the array form.
struct ToolCallRecord {
  std::string id;
  std::string action;
  // A missing key in an object gives none, as does null.
  std::optional<bool> ok;
  std::string summary;
  std::string invocation;
  std::optional<std::int64_t> duration_ms;
  bool reused = false;
};

struct Widths {
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  // Same C++ type as `u64`; it is there to test the name `usize` in errors.
  std::uint64_t count = 0;
  std::int64_t i64 = 0;
  double f64 = 0;
};

// Position links an enumerator to its text in `EnumForm::names`, so the two lists have to change
// together.
enum class RiskTier { read, observe, mutate };
enum class PostKind { result, message };
enum class Only { one };
// With no enumerators a name can't match, and the error says `there are no variants`.
enum class Never {};

// The output `{"turns":0,"measured":true}` of a Call without usage comes from these initialisers.
struct Usage {
  std::uint64_t turns = 0;
  bool measured = true;
};

// Refuses unknown keys; `usage` takes its default when absent or null.
struct Call {
  std::string action;
  // Takes a JSON value as it is, so null counts as present; a missing key is still an error.
  Json input;
  // The form requires this field, so the initialiser doesn't serve as a default for a missing key.
  RiskTier risk = RiskTier::read;
  Usage usage;
};

// With two fields, an unknown key is answered by "`count` or `window_ms`". Ping has one name to
// offer, and Call gets a `one of` list.
struct Quota {
  std::uint32_t count = 0;
  std::uint64_t window_ms = 0;
};

struct Ping {
  std::string request;
};

struct Goal {
  std::string request;
  std::vector<std::string> follow_ups;
  std::uint32_t earlier = 0;
  PostKind kind = PostKind::result;
};

struct General {
  std::optional<std::string> model;
};
struct Named {
  std::string name;
};
// Read on its own, and also inside AgentStep and TaskCreated, where it sits in held-back content
// and may have an integer tag.
struct WorkTarget : std::variant<General, Named> {
  using variant::variant;
};

// A union whose variants refuse unknown keys, with a unit variant and a
// struct variant without fields.
struct AgentStep {
  WorkTarget target;
  std::string prompt;
  // May be missing at the end of an array: `["agent",{"kind":"general"},"p"]` reads with an empty
  // list.
  std::vector<std::string> inputs;
};
struct Note {
  std::string text;
};
// Has no form, being a unit variant: a stray key beside its tag is ignored even though StepAction
// denies unknown keys. Stop has a form with an empty table and refuses such a key.
struct Wait {};
struct Stop {};
struct StepAction : std::variant<AgentStep, Note, Wait, Stop> {
  using variant::variant;
};

struct TextKind {};
struct ImageKind {};
struct OtherKind {
  std::string name;
};
struct ArtifactKind : std::variant<TextKind, ImageKind, OtherKind> {
  using variant::variant;
};

struct RuleRef {
  std::string set;
  std::uint32_t version = 0;
  std::string id;
};

struct TaskQueued {
  std::string task;
  std::string reason;
};
struct TaskCreated {
  std::string task;
  WorkTarget target;
  std::optional<std::string> parent;
};
struct RulesApplied {
  std::string task;
  // These records are read from held-back content, so one with 4 elements reports `expected 3
  // elements in sequence`, unlike a RuleRef read directly.
  std::vector<RuleRef> applied;
  std::uint64_t held_back = 0;
};
struct Heartbeat {};
struct EventKind : std::variant<TaskQueued, TaskCreated, RulesApplied, Heartbeat> {
  using variant::variant;
};

struct OrchEvent {
  std::uint64_t seq = 0;
  std::uint64_t at_ms = 0;
  std::string project;
  // Has no key of its own in the text: the `type` tag and the variant's fields lie beside `seq`,
  // `at_ms` and `project`. A record flattened like this refuses the array form.
  EventKind kind;
};

struct Maps {
  // Compared by character code, so `B` comes before `a`.
  std::map<std::string, std::uint32_t> sorted;
  // Keeps the order of arrival: z stays before y when it came first.
  rec::OrderedMap<Json> ordered;
};

struct Stamped {
  qiv::Timestamp at;
  // Same C++ type as `at`; the form alone selects the array reader.
  qiv::Timestamp at_nine;
  std::optional<qiv::Timestamp> ended;
};

struct Journal {
  std::string name;
  std::vector<Stamped> entries;
};

}  // namespace

// ---- Their forms ----

template <>
struct qiv::rec::Form<Budget> {
  // Appears in errors such as `expected struct Budget`, so changing it changes messages the tests
  // compare.
  static constexpr std::string_view name = "Budget";
  // The order of entries sets the order of output and of the array form, whatever order an input
  // object has. `always` writes none as null.
  static constexpr auto fields = Table{
      defaulted<usize>("max_steps", &Budget::max_steps, always),
      defaulted("max_tokens", &Budget::max_tokens, always),
      defaulted("max_model_calls", &Budget::max_model_calls, always),
      defaulted("timeout_secs", &Budget::timeout_secs, always),
      defaulted("max_delegations", &Budget::max_delegations, always)};
};

template <>
struct qiv::rec::UnionForm<RuleScope> {
  static constexpr std::string_view name = "RuleScope";
  // The first key names the variant and the second holds its content; an object may give them in
  // either order. An array takes exactly two elements, tag first.
  static constexpr Tagging tagging = adjacent_tag("scope", "id");
  // `newtype` makes the content the bare member: the value of `id` is the string itself, not an
  // object holding one.
  static constexpr auto variants = Table{newtype("project", &ProjectScope::id),
                                         newtype("agent", &AgentScope::id), newtype("task", &TaskScope::id)};
};

template <>
struct qiv::rec::Form<RuleBinding> {
  static constexpr std::string_view name = "RuleBinding";
  static constexpr auto fields = Table{required("ruleset", &RuleBinding::ruleset),
                                       defaulted("version", &RuleBinding::version, always),
                                       required("scope", &RuleBinding::scope)};
};

template <>
struct qiv::rec::Form<TaskSpec> {
  static constexpr std::string_view name = "TaskSpec";
  // Positions count from 0, so `rules` is element 7 of an array. Just `objective` is required,
  // which makes `["o"]` a complete array. `later` has no entry and is neither read nor written.
  static constexpr auto fields = Table{
      required("objective", &TaskSpec::objective),
      defaulted("context", &TaskSpec::context, always),
      defaulted("artifacts", &TaskSpec::artifacts, always),
      defaulted("after", &TaskSpec::after, always),
      defaulted("budget", &TaskSpec::budget, always),
      defaulted("max_attempts", &TaskSpec::max_attempts, always),
      defaulted("retry_delay_ms", &TaskSpec::retry_delay_ms, omit_none),
      defaulted("rules", &TaskSpec::rules, always),
      defaulted("item", &TaskSpec::item, omit_none),
      defaulted("report_to", &TaskSpec::report_to, omit_none),
      defaulted("work", &TaskSpec::work, omit_none),
      defaulted("thread", &TaskSpec::thread, omit_none),
      defaulted("reply", &TaskSpec::reply, omit_false),
      defaulted("group_turn", &TaskSpec::group_turn, omit_false),
      defaulted("person", &TaskSpec::person, omit_false),
      defaulted("images", &TaskSpec::images, omit_empty)};
};

template <>
struct qiv::rec::Form<ToolCallRecord> {
  static constexpr std::string_view name = "ToolCallRecord";
  // `optional` and `defaulted` differ in arrays. `summary` and `invocation` at 3 and 4 could be
  // left to defaults, but `duration_ms` at 5 must be there, so the shortest accepted array has 6
  // elements.
  static constexpr auto fields = Table{
      required("id", &ToolCallRecord::id),
      required("action", &ToolCallRecord::action),
      optional("ok", &ToolCallRecord::ok, always),
      defaulted("summary", &ToolCallRecord::summary, always),
      defaulted("invocation", &ToolCallRecord::invocation, always),
      optional("duration_ms", &ToolCallRecord::duration_ms, always),
      defaulted("reused", &ToolCallRecord::reused, always)};
};

template <>
struct qiv::rec::Form<Widths> {
  static constexpr std::string_view name = "Widths";
  static constexpr auto fields = Table{
      defaulted("u16", &Widths::u16, always),         defaulted("u32", &Widths::u32, always),
      defaulted("u64", &Widths::u64, always),         defaulted<usize>("count", &Widths::count, always),
      defaulted("i64", &Widths::i64, always),         defaulted("f64", &Widths::f64, always)};
};

template <>
struct qiv::rec::EnumForm<RiskTier> {
  static constexpr std::string_view names[] = {"read", "observe", "mutate"};
  // Accepted on reading alone, since writing uses `names`. The list in an unknown variant error
  // puts it just before `observe`.
  static constexpr ExtraSpelling<RiskTier> extra_spellings[] = {{RiskTier::observe, "device_read"}};
};
template <>
struct qiv::rec::EnumForm<PostKind> {
  static constexpr std::string_view names[] = {"result", "message"};
};
template <>
struct qiv::rec::EnumForm<Only> {
  static constexpr std::string_view names[] = {"one"};
};
template <>
struct qiv::rec::EnumForm<Never> {
  // A built-in array can't have length zero, hence std::array.
  static constexpr std::array<std::string_view, 0> names{};
};

template <>
struct qiv::rec::Form<Usage> {
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields =
      Table{defaulted("turns", &Usage::turns, always), defaulted("measured", &Usage::measured, always)};
};

template <>
struct qiv::rec::Form<Call> {
  static constexpr std::string_view name = "Call";
  // Without this a stray key is dropped silently, as in Budget.
  static constexpr bool deny_unknown = true;
  // `defaulted_or_null` treats a null `usage` like a missing one. Under plain `defaulted`, null
  // for a member that isn't optional is a type error, as with `context` in TaskSpec.
  static constexpr auto fields =
      Table{required("action", &Call::action), required("input", &Call::input), required("risk", &Call::risk),
            defaulted_or_null("usage", &Call::usage, always)};
};

template <>
struct qiv::rec::Form<Quota> {
  static constexpr std::string_view name = "Quota";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields =
      Table{required("count", &Quota::count), required("window_ms", &Quota::window_ms)};
};

template <>
struct qiv::rec::Form<Ping> {
  static constexpr std::string_view name = "Ping";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = Table{required("request", &Ping::request)};
};

template <>
struct qiv::rec::Form<Goal> {
  static constexpr std::string_view name = "Goal";
  static constexpr auto fields = Table{
      required("request", &Goal::request), defaulted("follow_ups", &Goal::follow_ups, omit_empty),
      defaulted("earlier", &Goal::earlier, omit_zero), defaulted("kind", &Goal::kind, omit_when_default)};
};

template <>
struct qiv::rec::Form<General> {
  static constexpr std::string_view name = "General";
  // `model` can be left out of the object but not the array: `["general"]` has nothing after its
  // tag and fails with length 0.
  static constexpr auto fields = Table{optional("model", &General::model, always)};
};
template <>
struct qiv::rec::Form<Named> {
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields = Table{required("name", &Named::name)};
};
template <>
struct qiv::rec::UnionForm<WorkTarget> {
  static constexpr std::string_view name = "WorkTarget";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr auto variants = Table{variant<General>("general"), variant<Named>("agent")};
};

template <>
struct qiv::rec::Form<AgentStep> {
  // The form of Named has the same name; errors about a variant put the union in front, as in
  // `WorkTarget::Agent`.
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields =
      Table{required("target", &AgentStep::target), required("prompt", &AgentStep::prompt),
            defaulted("inputs", &AgentStep::inputs, always)};
};
template <>
struct qiv::rec::Form<Note> {
  static constexpr std::string_view name = "Note";
  static constexpr auto fields = Table{required("text", &Note::text)};
};
template <>
struct qiv::rec::Form<Stop> {
  static constexpr std::string_view name = "Stop";
  static constexpr auto fields = Table{};
};
template <>
struct qiv::rec::UnionForm<StepAction> {
  static constexpr std::string_view name = "StepAction";
  static constexpr Tagging tagging = internal_tag("type");
  // Reaches the fields of the variants, though the forms of AgentStep and Note don't set it
  // themselves.
  static constexpr bool deny_unknown = true;
  static constexpr auto variants = Table{variant<AgentStep>("agent"), variant<Note>("note"),
                                         variant<Wait>("wait"), variant<Stop>("stop")};
};

template <>
struct qiv::rec::UnionForm<ArtifactKind> {
  static constexpr std::string_view name = "ArtifactKind";
  // The variant's name is either a plain string or the single key of a map. `{"image":null}` reads
  // like `"image"`, and a map with two keys is refused.
  static constexpr Tagging tagging = external_tag;
  static constexpr auto variants =
      Table{variant<TextKind>("text"), variant<ImageKind>("image"), newtype("other", &OtherKind::name)};
};

template <>
struct qiv::rec::Form<RuleRef> {
  static constexpr std::string_view name = "RuleRef";
  static constexpr auto fields = Table{required("set", &RuleRef::set), required("version", &RuleRef::version),
                                       required("id", &RuleRef::id)};
};

template <>
struct qiv::rec::Form<TaskQueued> {
  static constexpr std::string_view name = "TaskQueued";
  static constexpr auto fields =
      Table{required("task", &TaskQueued::task), required("reason", &TaskQueued::reason)};
};
template <>
struct qiv::rec::Form<TaskCreated> {
  static constexpr std::string_view name = "TaskCreated";
  static constexpr auto fields = Table{required("task", &TaskCreated::task),
                                       required("target", &TaskCreated::target),
                                       optional("parent", &TaskCreated::parent, always)};
};
template <>
struct qiv::rec::Form<RulesApplied> {
  static constexpr std::string_view name = "RulesApplied";
  static constexpr auto fields =
      Table{required("task", &RulesApplied::task), required("applied", &RulesApplied::applied),
            required<usize>("held_back", &RulesApplied::held_back)};
};
template <>
struct qiv::rec::UnionForm<EventKind> {
  static constexpr std::string_view name = "EventKind";
  static constexpr Tagging tagging = internal_tag("type");
  // The order gives the integer tags, from `task_queued` 0 to `heartbeat` 3, so an entry inserted
  // before the end shifts those after it.
  static constexpr auto variants =
      Table{variant<TaskQueued>("task_queued"), variant<TaskCreated>("task_created"),
            variant<RulesApplied>("rules_applied"), variant<Heartbeat>("heartbeat")};
};
template <>
struct qiv::rec::Form<OrchEvent> {
  static constexpr std::string_view name = "OrchEvent";
  // `flatten` stands last, so the tag and the variant's fields are written after `project`.
  static constexpr auto fields =
      Table{required("seq", &OrchEvent::seq), required("at_ms", &OrchEvent::at_ms),
            required("project", &OrchEvent::project), flatten(&OrchEvent::kind)};
};

template <>
struct qiv::rec::Form<Maps> {
  static constexpr std::string_view name = "Maps";
  static constexpr auto fields =
      Table{defaulted("sorted", &Maps::sorted, always), defaulted("ordered", &Maps::ordered, always)};
};

template <>
struct qiv::rec::Form<Stamped> {
  static constexpr std::string_view name = "Stamped";
  static constexpr auto fields =
      Table{required("at", &Stamped::at), required<timestamp_array>("at_nine", &Stamped::at_nine),
            defaulted("ended", &Stamped::ended, omit_none)};
};
template <>
struct qiv::rec::Form<Journal> {
  static constexpr std::string_view name = "Journal";
  static constexpr auto fields =
      Table{required("name", &Journal::name), defaulted("entries", &Journal::entries, always)};
};
