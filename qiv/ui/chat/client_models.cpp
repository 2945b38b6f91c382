#include "qiv/ui/chat/client_models.hpp"

#include "qiv/model/factory.hpp"
#include "qiv/runtime/harness/records.hpp"
#include "qiv/ui/host/chat_handle.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/chat_models.hpp"

namespace qiv::ui {

std::optional<ModelSelection> client_model_selection(const Json& providers, std::string_view spec) {
  if (!providers.is_array()) return std::nullopt;
  for (const Json& provider : providers) {
    const auto models = provider.find("models");
    if (models == provider.end() || !models->is_array()) continue;
    for (const Json& model : *models) {
      const auto found = model.find("spec");
      if (found == model.end() || !found->is_string()) continue;
      const std::string& listed = found->get_ref<const std::string&>();
      if (listed == spec) return ModelSelection{listed, std::nullopt};
      if (spec.size() <= listed.size() + 1 || !spec.starts_with(listed) || spec[listed.size()] != '@') continue;
      const std::string_view effort = spec.substr(listed.size() + 1);
      const auto efforts = model.find("efforts");
      if (efforts == model.end() || !efforts->is_array()) continue;
      for (const Json& e : *efforts) {
        if (e.is_object() && e.contains("id") && e["id"].is_string() && e["id"].get_ref<const std::string&>() == effort) {
          return ModelSelection{listed, std::string(effort)};
        }
      }
    }
  }
  return std::nullopt;
}

Json model_selection_json(const ModelSelection& selection) {
  Json out{{"spec", selection.spec}};
  if (selection.effort) out["effortId"] = *selection.effort;
  return out;
}

Json client_models_default(const Json& providers, const std::optional<std::string>& spec, std::string display) {
  Json out = Json::object();
  if (spec) {
    if (auto selection = client_model_selection(providers, *spec)) out["selection"] = model_selection_json(*selection);
  }
  out["display"] = std::move(display);
  return out;
}

std::optional<Json> client_models_view(const CallContext& call, std::string_view route_id, const ModelRowsSource& rows,
                                       std::stop_token stop) {
  Json providers = Json::array();
  if (rows) {
    if (auto read = rows(stop)) providers = usable_model_choices(*read);
  }
  std::optional<std::string> selection_spec;
  std::string display;
  if (auto chat = call.chats.current()) {
    auto held = chat->lock_session(stop);
    if (!held) return std::nullopt;
    const ChatSession& session = held->session();
    const std::string fast = spec_for_role(session, runtime::harness::ModelRole::select);
    const std::string strong = spec_for_role(session, runtime::harness::ModelRole::reason);
    if (fast == strong && !fast.empty()) {
      const auto client = session.first_model();
      const auto parts = model::provider_factory().split(fast, client ? client->label() : std::string());
      selection_spec = parts.provider + ":" + parts.model;
    }
    display = model_label(session);
  }
  Json default_model = client_models_default(providers, selection_spec, std::move(display));
  return Json{{"routeId", route_id}, {"defaultModel", std::move(default_model)}, {"providers", std::move(providers)}};
}

}  // namespace qiv::ui
