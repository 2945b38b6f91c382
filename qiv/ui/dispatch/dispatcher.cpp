#include "qiv/ui/dispatch/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "qiv/ui/chat/bound_calls.hpp"
#include "qiv/ui/chat/chat_calls.hpp"
#include "qiv/ui/chat/command.hpp"
#include "qiv/ui/chat/project_calls.hpp"
#include "qiv/ui/chat/transcript.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/executor.hpp"

namespace qiv::ui {

namespace {

using Arm = CallResult (*)(Host&, const Json&, std::stop_token);

struct Method {
  std::string_view name;
  Arm arm;  // null: not built yet
};

CallResult arm_hello(Host& host, const Json& params, std::stop_token) { return host_hello(host, params); }
CallResult arm_summary(Host& host, const Json&, std::stop_token) { return host.chat_resource_scope(); }
CallResult arm_working(Host& host, const Json&, std::stop_token) { return host.working_list(); }
// `models` answers what the local `chat_models` does; the chat calls hold
// the source of the rows.
CallResult arm_models(Host& host, const Json&, std::stop_token stop) {
  if (!host.routes().chat) return std::unexpected("the model list is not built yet");
  return host.routes().chat(host, "chat_models", Json::object(), std::move(stop));
}
CallResult arm_resource(Host& host, const Json& params, std::stop_token stop) {
  return resource_call(host, params, std::move(stop));
}

CallResult arm_project_terminal_open(Host& host, const Json& params, std::stop_token stop) {
  return host.project_terminal_open(params, std::move(stop));
}

// In byte order, for the binary search.
constexpr auto kMethods = std::to_array<Method>({
    {"add_project", host_add_project},
    {"agent_contacts", nullptr},
    {"agent_end", nullptr},
    {"agent_folder", nullptr},
    {"agent_move", nullptr},
    {"agent_restore", nullptr},
    {"agents", nullptr},
    {"api_key_forget", nullptr},
    {"api_key_save", nullptr},
    {"api_keys", nullptr},
    {"approve", workspace_approve},
    {"attention", nullptr},
    {"attention_all", nullptr},
    {"attention_answer", nullptr},
    {"attention_clear", nullptr},
    {"attention_go", nullptr},
    {"attention_open", nullptr},
    {"attention_seen", nullptr},
    {"call", workspace_call},
    {"cancel", workspace_cancel},
    {"capabilities", nullptr},
    {"capability_connect", nullptr},
    {"capability_disconnect", nullptr},
    {"capability_turn", nullptr},
    {"command", host_command},
    {"computer_acknowledge", nullptr},
    {"computer_add", nullptr},
    {"computer_check", nullptr},
    {"computer_context", nullptr},
    {"computer_hosts", nullptr},
    {"computer_remove", nullptr},
    {"computer_review", nullptr},
    {"computer_stop", nullptr},
    {"computer_terminal", nullptr},
    {"computers", nullptr},
    {"context", workspace_context},
    {"device_sign_out", nullptr},
    {"devices_signed_in", nullptr},
    {"dictation_begin", nullptr},
    {"dictation_cancel", nullptr},
    {"dictation_chunk", nullptr},
    {"dictation_finish", nullptr},
    {"dictation_preview", nullptr},
    {"dictation_status", nullptr},
    {"exchange_lines", nullptr},
    {"exchange_talk", nullptr},
    {"execution_mode", workspace_execution_mode},
    {"ext", nullptr},
    {"frame_check", nullptr},
    {"group_create", nullptr},
    {"group_delete", nullptr},
    {"group_messages", nullptr},
    {"group_send", nullptr},
    {"group_update", nullptr},
    {"groups", nullptr},
    {"hello", arm_hello},
    {"marketplace_add", nullptr},
    {"marketplace_plugins", nullptr},
    {"marketplace_remove", nullptr},
    {"model", host_change_model},
    {"model_account_add", nullptr},
    {"model_account_key", nullptr},
    {"model_account_reconnect", nullptr},
    {"model_account_remove", nullptr},
    {"model_account_rename", nullptr},
    {"model_account_usage", nullptr},
    {"model_accounts", nullptr},
    {"models", arm_models},
    {"new_session", host_new_session},
    {"open_project", host_open_project},
    {"open_session", host_open_session},
    {"places", nullptr},
    {"plugin_add", nullptr},
    {"plugin_remove", nullptr},
    {"plugin_restart", nullptr},
    {"plugins", nullptr},
    {"project_folder", host_project_folder},
    {"project_terminal_open", arm_project_terminal_open},
    {"projects", host_projects},
    {"push_add", nullptr},
    {"push_devices", nullptr},
    {"push_here", nullptr},
    {"push_key", nullptr},
    {"push_remove", nullptr},
    {"rename_project", host_rename_project},
    {"rename_session", host_rename_session},
    {"resource", arm_resource},
    {"send", workspace_send},
    {"sessions", host_sessions},
    {"steer", workspace_steer},
    {"subscription_usage", nullptr},
    {"summary", arm_summary},
    {"switch_project", host_switch_project},
    {"trace", workspace_trace},
    {"transcript", host_transcript},
    {"upload_project_cancel", nullptr},
    {"upload_project_finish", nullptr},
    {"upload_project_parts", nullptr},
    {"window_new_session", nullptr},
    {"worker_offers", nullptr},
    {"worker_setup", nullptr},
    {"working", arm_working},
});

constexpr bool names_sorted() {
  for (std::size_t i = 1; i < kMethods.size(); ++i) {
    if (!(kMethods[i - 1].name < kMethods[i].name)) return false;
  }
  return true;
}
static_assert(names_sorted(), "the method table must stay in byte order");

constexpr auto kNames = [] {
  std::array<std::string_view, kMethods.size()> names{};
  for (std::size_t i = 0; i < kMethods.size(); ++i) names[i] = kMethods[i].name;
  return names;
}();

const Method* find_method(std::string_view name) {
  const auto it = std::lower_bound(kMethods.begin(), kMethods.end(), name,
                                   [](const Method& m, std::string_view n) { return m.name < n; });
  return it != kMethods.end() && it->name == name ? &*it : nullptr;
}

std::string unknown(std::string_view method) { return "unknown method `" + std::string(method) + "`"; }

}  // namespace

std::span<const std::string_view> host_method_names() { return kNames; }

CallResult host_method_call(Host& host, std::string_view method, const Json& params, std::stop_token stop) {
  const Method* found = find_method(method);
  if (!found) return std::unexpected(unknown(method));
  if (!found->arm) return std::unexpected("`" + std::string(method) + "` is not built yet");
  return found->arm(host, params, std::move(stop));
}

std::optional<std::string> host_method_unknown(const Host& host, std::string_view method) {
  const CallRoutes& routes = host.routes();
  if (routes.held_chat || find_method(method)) return std::nullopt;
  if (method.starts_with("chat_") || method.starts_with("project_resource")) {
    if (routes.chat) return std::nullopt;
  } else if (method.starts_with("copy_")) {
    if (routes.copy) return std::nullopt;
  }
  return unknown(method);
}

void stamp_params(std::string_view method, Json& params, const CallStamp& stamp) {
  if (!params.is_object()) return;
  for (auto it = params.begin(); it != params.end();) {
    it = it.key().starts_with('_') ? params.erase(it) : std::next(it);
  }
  if (method.starts_with("dictation_") && stamp.dictation_owner) params["_dictation_owner"] = *stamp.dictation_owner;
  if (method == "push_add") {
    if (stamp.by) params["_by"] = *stamp.by;
    if (stamp.origin) params["_origin"] = *stamp.origin;
  }
  // The runtime a link carrier knows to be calling, against the `origin`
  // the call claims.
  if ((method == "chat_new" || method.starts_with("project_resource")) && stamp.origin) {
    params["_origin"] = *stamp.origin;
  }
  if (stamp.client_owner) params["_client_owner"] = *stamp.client_owner;
}

CallResult Host::call(std::string_view method, Json params, const CallStamp& stamp, std::stop_token stop) {
  stamp_params(method, params, stamp);
  return dispatch(method, params, std::move(stop));
}

CallResult Host::dispatch(std::string_view method, const Json& params, std::stop_token stop) {
  if (routes_.held_chat) {
    if (auto answer = routes_.held_chat(*this, method, params, stop)) return std::move(*answer);
  }
  const Method* found = find_method(method);
  if (found && found->name == "agents" && !Params(params).flag("all")) found = nullptr;
  if (found) return host_method_call(*this, method, params, std::move(stop));
  if (method.starts_with("chat_") || method.starts_with("project_resource")) {
    if (routes_.chat) return routes_.chat(*this, method, params, std::move(stop));
  } else if (method.starts_with("copy_")) {
    if (routes_.copy) return routes_.copy(*this, method, params, std::move(stop));
  }
  return std::unexpected(unknown(method));
}

}  // namespace qiv::ui
