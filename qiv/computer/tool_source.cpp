/*
 * Describes the Computer's actions to the runtime and routes each call to its handler. A table of
 * specs is turned into descriptors, where the risk, the reuse, the input schema and the way
 * permission is asked are settled. A call first needs the Computer to be on, then an action name
 * that matches exactly, then an app, and nearly everything ends in the call gate. The source
 * shares the state with its caller and gives up its owner's records when it is destroyed.
 */
#include "qiv/computer/tool_source.hpp"

#include <utility>

#include "qiv/computer/gate.hpp"
#include "qiv/computer/state.hpp"
#include "qiv/core/text.hpp"

namespace qiv::computer {

using runtime::ActionDescriptor;
using runtime::Reuse;

namespace {

// One property of an input schema: the key and its schema.
using Property = std::pair<std::string, Json>;

// An empty description is left out altogether: typed("boolean") gives {"type":"boolean"}, with no
// blank text in the schema.
Json typed(std::string_view type, std::string_view description = {}) {
  Json out = Json::object();
  out["type"] = std::string(type);
  if (!description.empty()) out["description"] = std::string(description);
  return out;
}

Property app() { return {"app", typed("string", "the app's name, as computer.apps lists it")}; }
// The key is a parameter because a schema may need two elements: a draft names both
// conversation_ref and composer_ref. The same holds for name().
Property ref(std::string key) {
  return {std::move(key), typed("integer", "the element's number from your last computer.look")};
}
Property name(std::string key) {
  return {std::move(key), typed("string", "the element's name as computer.look listed it (empty if it has none)")};
}
Property plain(std::string key, std::string_view type, std::string_view description = {}) {
  return {std::move(key), typed(type, description)};
}

// Builds {"type":"object","required":[...],"properties":{...}}. Nothing here checks that a
// required name also has a property, so the two lists have to be kept in step by hand. A key given
// twice keeps the later schema.
Json schema(std::vector<std::string> required, std::vector<Property> properties) {
  Json out = Json::object();
  out["type"] = "object";
  Json names = Json::array();
  for (auto& r : required) names.push_back(std::move(r));
  out["required"] = std::move(names);
  Json props = Json::object();
  for (auto& [key, value] : properties) props[key] = std::move(value);
  out["properties"] = std::move(props);
  return out;
}

struct Spec {
  // Points at a string literal, so views of it stay valid after the Spec is gone.
  const char* name;
  const char* summary;
  RiskTier risk;
  Reuse reuse;
  // None leaves the descriptor with the input schema that ActionDescriptor::make gave it.
  std::optional<Json> input;
};

// Returned by value and built anew on each call, which lets computer_descriptors move the schemas
// out. The order is part of the result: it is the order in which the actions are listed, and the
// tests find computer.send by its position.
std::vector<Spec> specs() {
  // Put together by hand because typed() has no way to give a list of allowed values.
  Json direction = Json::object();
  direction["type"] = "string";
  direction["enum"] = Json::array({"up", "down"});
  // Only computer.apps is rated observe. Looking at a window or taking its picture is rated mutate
  // like the actions that click and type, so a new action that reads an app belongs with them. The
  // four that report what is open or shown (apps, active_window, look and see) are volatile_, the
  // rest auto_. The summaries and descriptions are compared word for word with a stored copy.
  return {
      {"computer.apps", "list the apps open on this computer", RiskTier::observe, Reuse::volatile_, std::nullopt},
      {"computer.active_window",
       "read the remembered app's front window name and identifier, without reading its contents or controls",
       RiskTier::mutate, Reuse::volatile_, std::nullopt},
      {"computer.look", "see an app's front window: its text and the elements you can act on, each with a number",
       RiskTier::mutate, Reuse::volatile_, schema({"app"}, {app()})},
      {"computer.open",
       "start an app on this computer, or bring it to the front. When the person names an app, use it here, not its "
       "website",
       RiskTier::mutate, Reuse::auto_, schema({"app"}, {app()})},
      {"computer.click",
       "press an element of an app (a button, a link, a row, an item), by its number and name; double opens it (a "
       "file, a chat), right shows its menu",
       RiskTier::mutate, Reuse::auto_,
       schema({"app", "ref", "name"},
              {app(), ref("ref"), name("name"), plain("double", "boolean"), plain("right", "boolean")})},
      {"computer.type", "type into a field of an app, by its number and name. This never submits a message",
       RiskTier::mutate, Reuse::auto_,
       schema({"app", "ref", "name", "text"},
              {app(), ref("ref"), name("name"), plain("text", "string", "replaces what the field holds")})},
      {"computer.keys",
       "press a key or shortcut in an app: return, escape, tab, cmd+s, cmd+shift+n. Never use this to submit a "
       "message; use computer.draft and computer.send",
       RiskTier::mutate, Reuse::auto_, schema({"app", "keys"}, {app(), plain("keys", "string")})},
      {"computer.menu",
       "use an app's menu bar: a path to an item (\"File > Export as PDF\u2026\") chooses it; a path to a menu, or "
       "none, lists its items and their shortcuts",
       RiskTier::mutate, Reuse::auto_,
       schema({"app"}, {app(), plain("path", "string", "menu names joined by >, e.g. File > Export as PDF\u2026")})},
      {"computer.see",
       "a picture of an app's window, for when computer.look shows little (a canvas, a game, a video app); "
       "computer.point then clicks a spot in it",
       RiskTier::mutate, Reuse::volatile_, schema({"app"}, {app()})},
      {"computer.point",
       "click a spot in your last picture of an app (computer.see), by its pixel position; double opens, right shows "
       "a menu",
       RiskTier::mutate, Reuse::auto_,
       schema({"app", "x", "y"},
              {app(), plain("x", "number", "pixels from the picture's left edge"),
               plain("y", "number", "pixels from the picture's top edge"),
               plain("what", "string", "what is at that spot, in a few words (the person sees it when asked)"),
               plain("double", "boolean"), plain("right", "boolean")})},
      {"computer.scroll", "scroll an app's window, or the part of it holding an element, to see more",
       RiskTier::mutate, Reuse::auto_,
       schema({"app", "direction"},
              {app(), {"direction", direction}, plain("pages", "number", "how far, in window heights (default 1)"),
               ref("ref"), name("name")})},
      {"computer.draft",
       "draft a message in a native app after its accessibility tree proves the exact conversation and composer. "
       "This does not send",
       RiskTier::mutate, Reuse::auto_,
       schema({"app", "recipient", "conversation_ref", "conversation_name", "composer_ref", "composer_name", "text"},
              {app(), plain("recipient", "string", "the exact conversation recipient shown by computer.look"),
               ref("conversation_ref"), name("conversation_name"), ref("composer_ref"), name("composer_name"),
               plain("text", "string", "the exact message to draft")})},
      {"computer.send",
       "send the exact staged draft to the exact recipient, then prove a new outgoing message. Never retry an "
       "unconfirmed send",
       RiskTier::mutate, Reuse::auto_,
       schema({"app", "recipient", "text"},
              {app(), plain("recipient", "string", "the exact recipient named in the staged draft"),
               plain("text", "string", "the exact staged message")})},
      {"computer.cancel",
       "clear the exact unchanged staged draft. If the person edited it, QIV refuses and asks for manual cleanup",
       RiskTier::mutate, Reuse::auto_,
       schema({"app", "recipient", "text"},
              {app(), plain("recipient", "string"), plain("text", "string", "the exact staged message to clear")})},
  };
}

}  // namespace

// Turns each spec into a descriptor and decides how permission is asked. There are three cases:
// computer.send asks each time, computer.apps carries no grant, and the remaining twelve share one
// grant.
std::vector<ActionDescriptor> computer_descriptors() {
  std::vector<ActionDescriptor> out;
  // The loop keeps the temporary vector alive until it ends, so changing and emptying its elements
  // through the reference is fine.
  for (Spec& spec : specs()) {
    ActionDescriptor d = ActionDescriptor::make(spec.name, spec.summary, spec.risk);
    d.reuse = spec.reuse;
    const std::string_view name = spec.name;
    // The grant names the app and the recipient, so a message to Ann in Chat has another key than
    // one to someone else there. This has to stay apart from the shared "computer" grant, or leave
    // to click would also cover sending.
    if (name == "computer.send") {
      // A message to someone is asked for every time, whatever the turn allowed before.
      d = std::move(d).with_grant("computer.send", {"app", "recipient"});
      d.ask_each_time = true;
    } else if (name != "computer.apps") {
      // One group without fields gives these actions a single key whatever the app, so they are
      // asked for together, once a turn. An action added to the table lands here unless it gets a
      // branch of its own.
      d = std::move(d).with_grant("computer", {});
      d.once_a_turn = true;
    }
    // The spec is not used again after this, so its schema can be moved.
    if (spec.input) d.input_schema = std::move(*spec.input);
    out.push_back(std::move(d));
  }
  return out;
}

// An empty owner marks the unowned source, which has nothing to release. Because the release goes
// by name, two sources for the same owner affect each other: the first one destroyed clears the
// records of both.
ComputerToolSource::~ComputerToolSource() {
  if (!owner_.empty() && state_) state_->owner_release(owner_);
}

// The on flag is read at each call, so a source made while the Computer was off lists its actions
// as soon as it is turned on.
std::vector<ActionDescriptor> ComputerToolSource::descriptors() const {
  if (!list_when_off_ && !state_->on()) return {};
  return computer_descriptors();
}

runtime::ToolResult ComputerToolSource::call(std::string_view action, const Json& input,
                                             const runtime::CallContext& context) const {
  // Comes before the name is looked at, so while the Computer is off even an unknown action gets
  // this answer.
  if (!state_->on()) return std::unexpected(ToolError::tool(std::string(kTurnedOff)));
  // Carries the owner and the stop token along, so the handler knows whose call it is and can be
  // stopped.
  const ComputerCaller caller{state_, owner_, context.stop};
  // Has no app to check, so it goes round the gate and its input is ignored, whatever its shape.
  if (action == "computer.apps") return computer_apps_list(caller);
  // Takes its app from the state, so an `app` in the input has no effect on the choice. Without a
  // remembered app the call is refused as bad input.
  if (action == "computer.active_window") {
    auto remembered = remembered_app(*state_);
    if (!remembered) {
      return std::unexpected(ToolError::bad_input(
          std::string(action), "there is no remembered app; open Compact chat from another app and try again"));
    }
    return computer_gate_run(caller, action, *remembered, input);
  }
  // Built on the first call and shared by all sources after that. It is used only to compare
  // names.
  static const std::vector<ActionDescriptor> known = computer_descriptors();
  // The comparison is exact: "computer.Look" and "computer.look " are both unknown. The name is
  // checked before the app, so an unknown action is reported as such even with no app given.
  const bool listed = std::ranges::any_of(known, [&](const ActionDescriptor& d) { return d.name == action; });
  if (!listed) return std::unexpected(ToolError::unknown_action(std::string(action)));
  std::string_view app;
  // The type checks have to come before get_ref, which needs a string. An input that is no object,
  // has no app, or has a number there leaves `app` empty.
  if (input.is_object() && input.contains("app") && input["app"].is_string()) {
    app = trim_unicode_whitespace(input["app"].get_ref<const std::string&>());
  }
  // One message serves a missing app, one of the wrong type and one of nothing but white space.
  // Other fields are not checked here.
  if (app.empty()) {
    return std::unexpected(ToolError::bad_input(std::string(action), "`app` names the app, as computer.apps lists it"));
  }
  // The gate gets the trimmed name as an argument of its own, while `input` still holds the text
  // as given. For "  Notes\t" the two differ, so code behind the gate should use the argument.
  return computer_gate_run(caller, action, app, input);
}

}  // namespace qiv::computer
