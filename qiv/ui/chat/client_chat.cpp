#include "qiv/ui/chat/client_chat.hpp"

#include <algorithm>

#include "qiv/core/error.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/json_lookup.hpp"
#include "qiv/runtime/session/session.hpp"
#include "qiv/store/conversations.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/chat/summary.hpp"
#include "qiv/ui/host/call_reads.hpp"

namespace qiv::ui {

namespace {

constexpr std::string_view kOtherProject = kClientChatConflict;
constexpr std::string_view kUnavailable = kClientChatModelUnavailable;

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Json effort_views(const Json* efforts) {
  Json out = Json::array();
  if (!efforts || !efforts->is_array()) return out;
  for (const Json& effort : *efforts) {
    if (effort.is_string()) out.push_back(Json{{"id", effort}, {"title", effort}});
  }
  return out;
}

// The stored model matches the asked one: both absent, or equal.
bool same_model(const Json& session, const std::optional<ModelSelection>& asked) {
  const Json* stored = member(session, "model");
  const bool has = stored && stored->is_string();
  if (!has || !asked) return !has && !asked;
  return stored->get<std::string>() == asked->text();
}

std::string chat_project(const ChatHandle& chat) { return chat.view().project; }

CallResult opened(Host& host, const std::string& id, std::shared_ptr<ChatHandle> chat) {
  host.chats().keep(id, chat);
  return chat_summary_value(host, *chat);
}

}  // namespace

Json usable_model_choices(const Json& rows) { return model_choice_views(rows, true); }

Json model_choice_views(const Json& rows, bool usable_only) {
  Json views = Json::array();
  if (!rows.is_array()) return views;
  for (const Json& row : rows) {
    const std::string provider = json_text_or_empty(row, "provider");
    const Json* ready = member(row, "ready");
    const bool usable = ready && ready->is_boolean() && ready->get<bool>() && provider != "mock";
    if (usable_only && !usable) continue;
    Json view = Json::object();
    view["id"] = provider;
    view["title"] = json_text_or_empty(row, "label");
    if (provider == "claude" || provider == "codex") view["connectionId"] = provider;
    Json models = Json::array();
    const Json* options = member(row, "model_options");
    if (options && options->is_array() && !options->empty()) {
      for (const Json& option : *options) {
        Json model = Json::object();
        model["spec"] = provider + ":" + json_text_or_empty(option, "id");
        model["title"] = json_text_or_empty(option, "label");
        model["efforts"] = effort_views(member(option, "efforts"));
        if (const Json* effort = member(option, "default_effort"); effort && effort->is_string()) {
          model["defaultEffortId"] = *effort;
        }
        models.push_back(std::move(model));
      }
    } else if (const Json* names = member(row, "models"); names && names->is_array()) {
      for (const Json& name : *names) {
        if (!name.is_string()) continue;
        models.push_back(Json{{"spec", provider + ":" + name.get<std::string>()}, {"title", name}, {"efforts", Json::array()}});
      }
    }
    view["models"] = std::move(models);
    views.push_back(std::move(view));
  }
  return views;
}

std::expected<model::SharedClient, UiError> model_client_for_spec(const Json& rows, const ModelSelection& selection,
                                                                  const ClientBuilder& build) {
  const auto unavailable = std::unexpected(ui_refusal(std::string(kUnavailable)));
  for (const Json& view : usable_model_choices(rows)) {
    for (const Json& model : view["models"]) {
      if (model["spec"] != selection.spec) continue;
      if (selection.effort) {
        const Json& efforts = model["efforts"];
        const bool listed = std::ranges::any_of(efforts, [&](const Json& e) { return e["id"] == *selection.effort; });
        if (!listed) return unavailable;
      }
      const auto colon = selection.spec.find(':');
      if (colon == std::string::npos) return unavailable;
      auto built = build(std::string_view(selection.spec).substr(0, colon), selection.spec.substr(colon + 1));
      if (!built) return unavailable;
      return model::SharedClient(std::move(*built));
    }
  }
  return unavailable;
}

std::string client_chat_id(std::string_view client, std::string_view request) {
  std::string bytes(client);
  bytes.push_back('\0');
  bytes.append(request);
  return "client-" + sha256_hex(bytes);
}

CallResult open_client_chat(Host& host, const ClientChatRequest& request, const ModelRowsSource& rows,
                            std::stop_token stop, const ClientBuilder& build) {
  auto held = host.create_lock().acquire(stop);
  if (!held) return std::unexpected(std::string("the chat was not opened: stopped"));
  const std::string id = client_chat_id(request.client, request.request);

  auto stored = store::store_session_get(host.store(), id);
  if (!stored) return std::unexpected(ui_error_message(std::move(stored).error()));

  if (auto chat = host.chats().resolve(id)) {
    if (!*stored) return std::unexpected(std::string("that chat no longer exists"));
    if (chat_project(*chat) != request.project || !same_model(**stored, request.model)) {
      return std::unexpected(std::string(kOtherProject));
    }
    return opened(host, id, std::move(chat));
  }

  if (*stored) {
    if (json_text_or_empty(**stored, "project") != request.project || !same_model(**stored, request.model)) {
      return std::unexpected(std::string(kOtherProject));
    }
    ChatOpening opening;
    opening.session = id;
    opening.project = request.project;
    auto chat = host.open_chat(opening);
    if (!chat) return std::unexpected(std::move(chat).error());
    return opened(host, id, std::move(*chat));
  }

  model::SharedClient client;
  if (request.model) {
    if (!rows) return std::unexpected(std::string(kUnavailable));
    auto listed = rows(stop);
    if (!listed) return std::unexpected(std::string(kUnavailable));
    client = QIV_TRY(model_client_for_spec(*listed, *request.model, build));
  }
  auto project = store::store_project_get(host.store(), request.project);
  if (!project) return std::unexpected(ui_error_message(std::move(project).error()));
  if (!*project) return std::unexpected(no_project_here(request.project));

  // The session is stored under the chat's own id first, so the same
  // request later finds it whether or not the chat is still open.
  std::optional<std::string> model_text;
  if (request.model) model_text = request.model->text();
  auto made = runtime::session::session_record_insert(host.store(), id, request.project, CarryPolicy{}, model_text);
  if (!made) return std::unexpected(made.error());
  ChatOpening opening;
  opening.session = id;
  opening.project = request.project;
  opening.client = std::move(client);
  opening.model_choice = std::move(model_text);
  auto chat = host.open_chat(opening);
  if (!chat) return std::unexpected(std::move(chat).error());
  return opened(host, id, std::move(*chat));
}

}  // namespace qiv::ui
