/*
 * Answers a host call by its method name. `MethodDispatcher::call` offers the call to the
 * held-chat route, then looks the name up in a compile-time table by binary search, then tries the
 * `copy_` route; a name that none of them takes becomes an error. A table row carries at most one
 * function pointer out of five shapes, and `run` picks the one that is set and builds the
 * arguments that shape needs. The name lists and route lookups read the same table, so a new row
 * reaches them without further work.
 */
#include "qiv/ui/dispatch/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "qiv/acp/programs.hpp"
#include "qiv/connect/accounts/account_calls.hpp"
#include "qiv/connect/keys/key_calls.hpp"
#include "qiv/orchestrate/state/general_threads.hpp"
#include "qiv/ui/chat/attention.hpp"
#include "qiv/ui/chat/bound_calls.hpp"
#include "qiv/ui/chat/command.hpp"
#include "qiv/ui/chat/project_calls.hpp"
#include "qiv/ui/chat/transcript.hpp"
#include "qiv/ui/computer_use/computer_use_calls.hpp"
#include "qiv/ui/devices/client/push_devices.hpp"
#include "qiv/ui/dictation/dictation.hpp"
#include "qiv/ui/dispatch/agent_calls.hpp"
#include "qiv/ui/dispatch/capability_calls.hpp"
#include "qiv/ui/dispatch/window_calls.hpp"
#include "qiv/ui/groups/group_calls.hpp"
#include "qiv/ui/host/call_context.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/places/computers/computer_calls.hpp"
#include "qiv/ui/places/placed/placed_calls.hpp"
#include "qiv/ui/resources/agent_folder.hpp"
#include "qiv/ui/resources/executor.hpp"
#include "qiv/ui/resources/frame.hpp"
#include "qiv/ui/resources/plugin_calls.hpp"
#include "qiv/ui/resources/resource_calls.hpp"
#include "qiv/ui/resources/terminal_open.hpp"
#include "qiv/ui/resources/uploads.hpp"

namespace qiv::ui {

namespace {

// A workspace method's arm takes the call's context; the few that reach
// more of the host than a context holds take the host.
using CallArm = CallResult (*)(const CallContext&, const Json&, std::stop_token);
using HostArm = CallResult (*)(Host&, const Json&, std::stop_token);
// An arm on the resource executor's services takes their context, which
// holds the call's stop.
using ResourceArm = CallResult (*)(const ArmContext&, const Json&);

// One of the shapes of arm: a workspace method's, or a chat call's, which
// takes the chat call services and the `session` param; each on the
// call's context or on the host, and a workspace method's also on the
// resource executor's.
struct Arm {
  // The row makers below set at most one of these five, and `run` calls the first that is not
  // null. `chat_as` leaves them all null, which marks a row that has no arm of its own.
  CallArm call = nullptr;
  HostArm host = nullptr;
  ResourceArm resource = nullptr;
  ChatArm chat = nullptr;
  HostChatArm host_chat = nullptr;
};

struct Method {
  std::string_view name;
  // Says which of the two name lists holds the row. `run` does not look at it: `models` is on the
  // workspace route and still has a chat-shaped arm.
  MethodRoute route;
  Arm arm;                      // neither: the row answers as `answers_as`
  std::string_view answers_as;  // a chat call that is that workspace method
};

// The overloads differ only in the arm's type, so the function given to a row decides which field
// of `Arm` is filled. A function that fits none of the five types does not compile.
constexpr Method workspace(std::string_view name, CallArm arm) {
  return {name, MethodRoute::workspace, {.call = arm}, {}};
}
constexpr Method workspace(std::string_view name, HostArm arm) {
  return {name, MethodRoute::workspace, {.host = arm}, {}};
}
constexpr Method workspace(std::string_view name, ResourceArm arm) {
  return {name, MethodRoute::workspace, {.resource = arm}, {}};
}
constexpr Method workspace(std::string_view name, ChatArm arm) {
  return {name, MethodRoute::workspace, {.chat = arm}, {}};
}
constexpr Method workspace(std::string_view name, HostChatArm arm) {
  return {name, MethodRoute::workspace, {.host_chat = arm}, {}};
}
constexpr Method chat(std::string_view name, ChatArm arm) { return {name, MethodRoute::chat, {.chat = arm}, {}}; }
constexpr Method chat(std::string_view name, HostChatArm arm) {
  return {name, MethodRoute::chat, {.host_chat = arm}, {}};
}
// Leaves the arm empty and keeps only the name of the row to answer as. `method` must name a row
// with an arm of its own, since `run` follows one step and no more; a name that is not in the
// table shows up when the method is called, not when the code is built.
constexpr Method chat_as(std::string_view name, std::string_view method) {
  return {name, MethodRoute::chat, {}, method};
}

CallResult arm_hello(const CallContext& call, const Json& params, std::stop_token) { return host_hello(call, params); }
CallResult arm_summary(const CallContext& call, const Json&, std::stop_token) { return chat_resource_scope(call); }
CallResult arm_working(const CallContext& call, const Json&, std::stop_token) { return working_list(call); }
CallResult arm_resource(const CallContext& call, const Json& params, std::stop_token stop) {
  return resource_call(call, params, std::move(stop));
}
// The saved API keys: the store answers, the arms only read the parameters.
CallResult arm_api_keys(const ChatCallServices& services, const CallContext&, const Json&, const std::string&,
                        std::stop_token) {
  return connect::api_keys_answer(services.api_keys.get());
}
CallResult arm_api_key_save(const ChatCallServices& services, const CallContext&, const Json& params,
                            const std::string&, std::stop_token stop) {
  const Params p(params);
  return connect::api_key_save_call(services.api_keys.get(), p.text("provider"), p.text("key"), std::move(stop));
}
CallResult arm_api_key_forget(const ChatCallServices& services, const CallContext&, const Json& params,
                              const std::string&, std::stop_token) {
  return connect::api_key_forget_call(services.api_keys.get(), Params(params).text("provider"));
}

// The agent programs the runtime offers; [] without any.
CallResult arm_worker_offers(const ChatCallServices& services, const CallContext&, const Json&, const std::string&,
                             std::stop_token) {
  if (!services.workers) return Json::array();
  return acp::worker_offers_json(services.workers->offers());
}
// No set-up step is known for an offered program yet, so no Terminal is
// opened: the table's refusal is the answer.
CallResult arm_worker_setup(const ChatCallServices& services, const CallContext&, const Json& params,
                            const std::string&, std::stop_token) {
  if (!services.workers) return std::unexpected(std::string("this runtime offers no agent programs"));
  const Params p(params);
  // A `spec` that does not parse is not refused here; it reaches `setup` as no name. The name goes
  // in as a view, which owns no text, so `reference` is a local that lasts through the call.
  const auto reference = orchestrate::parse_agent_reference(p.text("spec"));
  auto answer = services.workers->setup(reference ? std::optional<std::string_view>(reference->name) : std::nullopt,
                                        p.text("action"));
  // This arm has no success path. A string in the answer is a refusal and is moved out as the
  // error text; whatever else `setup` returns gives the fixed error below.
  if (auto* refusal = std::get_if<std::string>(&answer)) return std::unexpected(std::move(*refusal));
  return std::unexpected(std::string("that agent program is not offered here"));
}

// Another runtime copying a project here: "upload" is the upload id itself.
CallResult arm_upload_project_parts(const CallContext& call, const Json& params, std::stop_token) {
  // `at` is reached only once `params` is known to be an object with the key, as it throws
  // otherwise. Params of another kind, or without `parts`, hand a null value to
  // `upload_write_parts`.
  const Json parts = params.is_object() && params.contains("parts") ? params.at("parts") : Json();
  return upload_write_parts(call.store.root(), Params(params).text("upload"), parts);
}
CallResult arm_upload_project_finish(const CallContext& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  return upload_finish(call.store.root(), call.store, p.text("upload"), p.text("name"), std::move(stop));
}
CallResult arm_upload_project_cancel(const CallContext& call, const Json& params, std::stop_token) {
  return upload_remove(call.store.root(), Params(params).text("upload"));
}

// The saved model accounts: one action answers the seven rows.
template <std::size_t N>
struct Literal {
  // Public and a plain array, as a type used for a template parameter must be. N counts the
  // closing null, so `groups` gives an array of 7 and `text` can be read as an ordinary C string.
  char text[N];
  constexpr Literal(const char (&from)[N]) { std::copy_n(from, N, text); }
};
// An arm is a bare function pointer and is not told which method was called, so the name is built
// into the type: each `Name` makes a function of its own. Called through `chat_model_account_key`,
// it still passes `model_account_key`, because that row answers as the workspace one.
template <Literal Name>
CallResult arm_model_account(const ChatCallServices& services, const CallContext&, const Json& params,
                             const std::string&, std::stop_token stop) {
  connect::AccountActionServices accounts{.store = services.model_accounts};
  return connect::model_account_action(accounts, Name.text, params, std::move(stop));
}

// Five of the group methods: one call answers them by name, the context
// narrowed to a group's call.
template <Literal Name>
CallResult arm_group(const CallContext& call, const Json& params, std::stop_token stop) {
  return group_call(call, Name.text, params, std::move(stop));
}

// A row of a concern whose calls take a slice of the call's context: the
// context is narrowed to the slice as the row is called.
template <auto Arm>
CallResult sliced(const CallContext& call, const Json& params, std::stop_token stop) {
  // `call` converts here to whatever slice type `Arm` takes first. Where the conversion makes a
  // new object, that object lasts only until the call returns, so the callee must not keep a
  // reference to it.
  return Arm(call, params, std::move(stop));
}

// A computer use row: its calls take only the engine's port, none without
// computer use.
template <CallResult (*Arm)(ComputerUse*, const Json&, std::stop_token)>
CallResult on_computer_use(const CallContext& call, const Json& params, std::stop_token stop) {
  return Arm(call.computer_use, params, std::move(stop));
}

// In byte order, for the binary search. `models` answers what `chat_models`
// answers: the two rows share its arm.
constexpr auto kMethods = std::to_array<Method>({
    workspace("add_project", host_add_project),
    workspace("agent_contacts", agent_contacts_call),
    workspace("agent_end", agent_end_call),
    workspace("agent_folder", agent_folder_call),
    workspace("agent_move", sliced<agent_move_call>),
    workspace("agent_restore", agent_restore_call),
    workspace("agents", agents_call),
    workspace("api_key_forget", arm_api_key_forget),
    workspace("api_key_save", arm_api_key_save),
    workspace("api_keys", arm_api_keys),
    workspace("approve", workspace_approve),
    workspace("attention", attention_call),
    workspace("attention_all", attention_all_call),
    workspace("attention_answer", attention_answer_call),
    workspace("attention_clear", attention_clear_call),
    workspace("attention_go", attention_go_call),
    workspace("attention_open", attention_open_call),
    workspace("attention_seen", attention_seen_call),
    workspace("call", workspace_call),
    workspace("cancel", workspace_cancel),
    workspace("capabilities", capabilities_call),
    workspace("capability_connect", capability_connect_call),
    workspace("capability_disconnect", capability_disconnect_call),
    workspace("capability_turn", capability_turn_call),
    chat("chat_approve", chat_approve),
    chat("chat_cancel", chat_cancel),
    chat("chat_context", chat_context),
    chat("chat_execution_mode", chat_execution_mode),
    chat("chat_forget_resources", chat_forget_resources_arm),
    chat("chat_key", chat_key),
    chat("chat_model", chat_model),
    chat_as("chat_model_account_add", "model_account_add"),
    chat_as("chat_model_account_key", "model_account_key"),
    chat_as("chat_model_account_reconnect", "model_account_reconnect"),
    chat_as("chat_model_account_remove", "model_account_remove"),
    chat_as("chat_model_account_rename", "model_account_rename"),
    chat_as("chat_model_account_usage", "model_account_usage"),
    chat_as("chat_model_accounts", "model_accounts"),
    chat("chat_models", chat_models),
    chat("chat_new", chat_new),
    chat("chat_read", chat_read),
    chat("chat_rename", chat_rename),
    chat("chat_resource", chat_resource_arm),
    chat("chat_send", chat_send),
    chat("chat_setup", chat_setup_arm),
    chat("chat_steer", chat_steer),
    chat("chat_subscription_usage", chat_subscription_usage),
    chat("chat_trace", chat_trace),
    chat_as("chat_worker_offers", "worker_offers"),
    chat_as("chat_worker_setup", "worker_setup"),
    workspace("command", host_command),
    workspace("computer_acknowledge", on_computer_use<computer_acknowledge_call>),
    workspace("computer_add", sliced<computer_add_call>),
    workspace("computer_check", on_computer_use<computer_check_call>),
    workspace("computer_context", on_computer_use<computer_context_call>),
    workspace("computer_hosts", sliced<computer_hosts_call>),
    workspace("computer_remove", sliced<computer_remove_call>),
    workspace("computer_review", on_computer_use<computer_review_call>),
    workspace("computer_stop", on_computer_use<computer_stop_call>),
    workspace("computer_terminal", computer_terminal_call),
    workspace("computers", sliced<computers_call>),
    workspace("context", workspace_context),
    workspace("device_sign_out", sliced<device_sign_out_call>),
    workspace("devices_signed_in", sliced<devices_signed_in_call>),
    workspace("dictation_begin", sliced<dictation_begin_call>),
    workspace("dictation_cancel", sliced<dictation_cancel_call>),
    workspace("dictation_chunk", sliced<dictation_chunk_call>),
    workspace("dictation_finish", sliced<dictation_finish_call>),
    workspace("dictation_preview", sliced<dictation_preview_call>),
    workspace("dictation_status", sliced<dictation_status_call>),
    workspace("exchange_lines", exchange_lines_call),
    workspace("exchange_talk", exchange_talk_call),
    workspace("execution_mode", workspace_execution_mode),
    workspace("ext", ext_call),
    workspace("frame_check", frame_check_call),
    workspace("group_create", arm_group<"group_create">),
    workspace("group_delete", arm_group<"group_delete">),
    workspace("group_messages", arm_group<"group_messages">),
    workspace("group_send", sliced<group_send_call>),
    workspace("group_update", arm_group<"group_update">),
    workspace("groups", arm_group<"groups">),
    workspace("hello", arm_hello),
    workspace("marketplace_add", marketplace_add_call),
    workspace("marketplace_plugins", marketplace_plugins_call),
    workspace("marketplace_remove", marketplace_remove_call),
    workspace("model", host_change_model),
    workspace("model_account_add", arm_model_account<"model_account_add">),
    workspace("model_account_key", arm_model_account<"model_account_key">),
    workspace("model_account_reconnect", arm_model_account<"model_account_reconnect">),
    workspace("model_account_remove", arm_model_account<"model_account_remove">),
    workspace("model_account_rename", arm_model_account<"model_account_rename">),
    workspace("model_account_usage", arm_model_account<"model_account_usage">),
    workspace("model_accounts", arm_model_account<"model_accounts">),
    workspace("models", chat_models),
    workspace("new_session", host_new_session),
    workspace("open_project", open_project_row),
    workspace("open_session", host_open_session),
    workspace("places", sliced<places_call>),
    workspace("plugin_add", plugin_add_call),
    workspace("plugin_remove", plugin_remove_call),
    workspace("plugin_restart", plugin_restart_call),
    workspace("plugins", plugins_call),
    workspace("project_folder", host_project_folder),
    chat("project_resource", project_resource_arm),
    chat("project_resource_open", project_resource_open_arm),
    workspace("project_terminal_open", project_terminal_open),
    workspace("projects", host_projects),
    workspace("push_add", sliced<push_add_call>),
    workspace("push_devices", sliced<push_devices_call>),
    workspace("push_here", sliced<push_here_call>),
    workspace("push_key", sliced<push_key_call>),
    workspace("push_remove", sliced<push_remove_call>),
    workspace("rename_project", host_rename_project),
    workspace("rename_session", host_rename_session),
    workspace("resource", arm_resource),
    workspace("send", workspace_send),
    workspace("sessions", host_sessions),
    workspace("steer", workspace_steer),
    workspace("subscription_usage", chat_subscription_usage),
    workspace("summary", arm_summary),
    workspace("switch_project", switch_project_row),
    workspace("trace", workspace_trace),
    workspace("transcript", host_transcript),
    workspace("upload_project_cancel", arm_upload_project_cancel),
    workspace("upload_project_finish", arm_upload_project_finish),
    workspace("upload_project_parts", arm_upload_project_parts),
    workspace("window_new_session", window_new_session_call),
    workspace("worker_offers", arm_worker_offers),
    workspace("worker_setup", arm_worker_setup),
    workspace("working", arm_working),
});

// The comparison is strict, so two rows with the same name fail as well as two in the wrong order.
// Bytes decide: `_` (95) sorts before `s` (115), which puts `computer_terminal` ahead of
// `computers`, and a name that begins another comes first, as `chat_model` before
// `chat_model_account_add`. The loop starts at 1 because each row is compared with the one before
// it.
constexpr bool names_sorted() {
  for (std::size_t i = 1; i < kMethods.size(); ++i) {
    if (!(kMethods[i - 1].name < kMethods[i].name)) return false;
  }
  return true;
}
// Checked while compiling, because a row out of place could make `find_method` miss names at run
// time without any other sign.
static_assert(names_sorted(), "the method table must stay in byte order");

constexpr std::size_t count_of(MethodRoute route) {
  return static_cast<std::size_t>(
      std::count_if(kMethods.begin(), kMethods.end(), [&](const Method& m) { return m.route == route; }));
}

template <MethodRoute Route>
constexpr auto names_of() {
  std::array<std::string_view, count_of(Route)> names{};
  // `next` ends exactly at the array's size, as `count_of` used the same test. Table order is
  // kept, so the result is sorted too: the two `project_resource` names follow `chat_worker_setup`
  // as entries 26 and 27 of the chat list, counted from 0.
  std::size_t next = 0;
  for (const Method& m : kMethods) {
    if (m.route == Route) names[next++] = m.name;
  }
  return names;
}

// Static storage, so the spans handed out by `host_method_names` and `chat_method_names` stay
// valid for the whole run.
constexpr auto kHostNames = names_of<MethodRoute::workspace>();
constexpr auto kChatNames = names_of<MethodRoute::chat>();

// Finds the first row not less than `name`, then checks that it is that name. For `hello ` with
// its trailing space the search stops at `marketplace_add`, which differs, so the result is null.
// The pointer is into the constant table and can be kept.
const Method* find_method(std::string_view name) {
  const auto it = std::lower_bound(kMethods.begin(), kMethods.end(), name,
                                   [](const Method& m, std::string_view n) { return m.name < n; });
  return it != kMethods.end() && it->name == name ? &*it : nullptr;
}

// One wording for `run`, the dispatcher and `host_method_unknown`, so a refusal made before the
// params are read looks the same as one made by the call.
std::string unknown(std::string_view method) { return "unknown method `" + std::string(method) + "`"; }

// Follows an alias to its target, then calls the target's arm with the arguments of its shape. For
// `chat_model_accounts` the row used is `model_accounts`, whose chat arm gets the services, the
// host, the params and the session.
CallResult run(const Method& row, const ChatCallServices& services, Host& host, const Json& params,
               std::stop_token stop) {
  const Method* method = &row;
  if (!row.answers_as.empty()) method = find_method(row.answers_as);
  if (!method) return std::unexpected(unknown(row.answers_as));
  const Arm& arm = method->arm;
  // The arm's own parameter type decides whether `host` arrives as the host or as a context. At
  // most one of these branches runs, so the token can be moved in each.
  if (arm.call) return arm.call(host, params, std::move(stop));
  if (arm.host) return arm.host(host, params, std::move(stop));
  // The context is a temporary that lives until the arm returns. It takes the stop token, which is
  // why this shape has no parameter for it.
  if (arm.resource) return arm.resource(ArmContext(host, std::move(stop)), params);
  if (arm.chat) return arm.chat(services, host, params, Params(params).text("session"), std::move(stop));
  // Every row is made with an arm or as another row, so nothing is left.
  if (!arm.host_chat) return std::unexpected(unknown(method->name));
  return arm.host_chat(services, host, params, Params(params).text("session"), std::move(stop));
}

class MethodDispatcher final : public CallDispatcher {
 public:
  explicit MethodDispatcher(ChatCallServices services) : services_(std::move(services)) {}

  CallResult call(Host& host, std::string_view method, const Json& params, std::stop_token stop) const override {
    const CallRoutes& routes = host.routes();
    // A route is optional and is tested before use. When present it sees each call first, even for
    // a name the table holds, and can pass by returning no value.
    if (routes.held_chat) {
      // The token is copied here and moved only further down, because a declined call still needs
      // it. An answer that holds an error is final too: the search goes on only when there is no
      // answer at all.
      if (auto answer = routes.held_chat(host, method, params, stop)) return std::move(*answer);
    }
    const Method* found = find_method(method);
    // Without a true `all` the row is treated as not found, and the call ends in the
    // unknown-method error. `method_route` and the name lists do not read params, so they still
    // hold `agents`.
    if (found && found->name == "agents" && !Params(params).flag("all")) found = nullptr;
    if (found) return run(*found, services_, host, params, std::move(stop));
    // Comes after the table, so a row whose name began with `copy_` would win over the route.
    // Without a copy route such names fall through to the error.
    if (method.starts_with("copy_") && routes.copy) return routes.copy(host, method, params, std::move(stop));
    return std::unexpected(unknown(method));
  }

 private:
  const ChatCallServices services_;
};

}  // namespace

std::shared_ptr<const CallDispatcher> method_dispatcher(ChatCallServices services) {
  return std::make_shared<const MethodDispatcher>(std::move(services));
}

std::optional<MethodRoute> method_route(std::string_view method) {
  const Method* found = find_method(method);
  if (!found) return std::nullopt;
  return found->route;
}

std::span<const std::string_view> host_method_names() { return kHostNames; }
std::span<const std::string_view> chat_method_names() { return kChatNames; }

std::optional<std::string> host_method_unknown(const Host& host, std::string_view method) {
  const CallRoutes& routes = host.routes();
  // The tests mirror those of `MethodDispatcher::call` and must change with them. A held-chat
  // route may take any name and decides only when called, so with one in place nothing can be
  // ruled out early: even `quit` gives no error here and is left to the call.
  if (routes.held_chat || method_route(method)) return std::nullopt;
  if (method.starts_with("copy_") && routes.copy) return std::nullopt;
  return unknown(method);
}

}  // namespace qiv::ui
