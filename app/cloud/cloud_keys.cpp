/*
 * Keeps this computer's models key in step between the cloud's list, the credential store and the
 * installed model endpoint. A check looks up the stored key's id in the cloud's list and, when it
 * is absent, requests a new key, stores it and then installs it. Restoring skips the cloud and
 * installs from the store alone. An error marked not_signed_in leads to removal of the secrets and
 * the endpoint instead of a warning. The balance and payment methods send one request each and
 * turn the answer into a page result.
 */
#include "app/cloud/cloud_keys.hpp"

#include "qiv/core/json_lookup.hpp"
#include "qiv/model/backends/endpoints.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/places.hpp"

namespace qiv::app {

namespace {

// An answer of any other shape counts as "not listed", so the caller goes on to request a new key
// rather than report an error.
bool key_listed(const Json& answer, std::string_view id) {
  if (!answer.is_object() || !answer.contains("keys") || !answer["keys"].is_array()) return false;
  for (const auto& key : answer["keys"]) {
    if (json_text_member(key, "id") == id) return true;
  }
  return false;
}

// Steps 2 to 5 of the check, under key_lock: none, or what went wrong.
std::optional<CloudError> hold_a_listed_key(const CloudClient& client, std::stop_token stop) {
  if (const auto stored = cloud_key_keychain_entry(client)) {
    auto listed = cloud_read_json(cloud_send(client, "GET", "/v1/keys", std::nullopt, stop));
    // A failed listing says nothing about the key, so the check ends here and the stored key
    // stays. Only a successful answer without its id leads to a replacement.
    if (!listed) return std::move(listed).error();
    if (key_listed(*listed, stored->id)) {
      // Installed again even when the key is unchanged, which brings back an endpoint that was
      // removed or altered.
      cloud_models_endpoint_install(client, stored->key);
      return std::nullopt;
    }
  }
  const std::string name = computer_name_from_env(cloud_env(client)).value_or(std::string(ui::kThisComputer));
  auto made = cloud_read_json(cloud_send(client, "POST", "/v1/keys", Json{{"name", name}}, stop));
  if (!made) return std::move(made).error();
  const auto id = json_text_member(*made, "id");
  const auto key = json_text_member(*made, "key");
  // Both are needed later: the id to find the key in the cloud's list, the key itself for the
  // endpoint.
  if (!id || !key) return cloud_error("QIV Cloud did not return a key. Try again in a moment.");
  // Stored before it is installed, so the endpoint never gets a new key that the next check
  // couldn't find in the store.
  if (auto put = client.secrets->put(kCloudKeySecret, print_json(Json{{"id", *id}, {"key", *key}})); !put) {
    return cloud_error(put.error().message);
  }
  cloud_models_endpoint_install(client, *key);
  return std::nullopt;
}

}  // namespace

void cloud_models_endpoint_install(const CloudClient& client, std::string_view key) {
  auto endpoint = model::named_endpoint_new(std::string(kCloudEndpointName), client.models_url);
  endpoint.label = "QIV";
  endpoint.api_key = std::string(key);
  if (auto saved = model::named_endpoint_upsert(std::move(endpoint)); !saved) {
    // The refusal's own sentence, without the provider's prefix.
    desktop_warning("QIV models: " + (saved.error().detail.empty() ? saved.error().message : saved.error().detail));
  }
}

void cloud_models_endpoint_restore(const CloudClient& client) {
  // With no stored key the current endpoint is left as it is, not removed.
  if (const auto stored = cloud_key_keychain_entry(client)) cloud_models_endpoint_install(client, stored->key);
}

void cloud_first_use(const CloudClient& client) {
  // The flag is reached through a pointer, so copies of the client, such as the one a background
  // check holds, share it. A caller arriving during the first run waits until it has finished.
  std::call_once(*client.restored, [&] {
    (void)client.account->current_profile();
    cloud_models_endpoint_restore(client);
  });
}

void cloud_secrets_forget(const CloudClient& client) {
  (void)client.secrets->remove(kCloudKeySecret);
  (void)client.secrets->remove(kCloudRuntimeSecret);
  model::named_endpoint_remove(kCloudEndpointName);
}

void cloud_key_check(const CloudClient& client, ui::HostEventHub* hub, std::stop_token stop) {
  std::optional<CloudError> failed;
  {
    // The lock covers only the key exchange and is released before the event is published.
    auto held = client.key_lock->acquire(stop);
    if (!held) return;  // stopped while waiting: the program is ending
    failed = hold_a_listed_key(client, stop);
  }
  // At shutdown the check ends silently, with neither a warning nor an event.
  if (stop.stop_requested()) return;
  Json payload{{"error", nullptr}};
  // Being signed out is not reported as a failure: the event still goes out with a null "error".
  if (failed && failed->not_signed_in) {
    cloud_secrets_forget(client);
  } else if (failed) {
    desktop_warning("QIV models: " + failed->message);
    payload["error"] = failed->message;
  }
  if (hub != nullptr) hub->publish_ext("devirir:cloud", std::move(payload));
}

// The task owns a copy of the client and a share of the hub, so both outlast the call that started
// it.
void cloud_check_start(const CloudClient& client, std::shared_ptr<ui::HostEventHub> hub) {
  (void)client.tasks->spawn("qiv-cloud-key", [client, hub = std::move(hub)](std::stop_token stop) {
    cloud_key_check(client, hub.get(), stop);
  });
}

ui::DevirirResult devirir_cloud_balance(const CloudClient& client, const ui::DevirirCallContext& context) {
  // When this is false the answer is a null balance, without a request and without an "error".
  if (!account::account_state_locked_get_b(*client.account)) return Json{{"balance", nullptr}};
  auto answer = cloud_read_json(cloud_send(client, "GET", "/v1/balance", std::nullopt, context.stop));
  if (!answer) {
    if (answer.error().not_signed_in) return Json{{"balance", nullptr}};
    return Json{{"balance", nullptr}, {"error", answer.error().message}};
  }
  if (auto text = json_text_member(*answer, "text")) return Json{{"balance", *text}};
  return Json{{"balance", nullptr}};
}

ui::DevirirResult devirir_add_credit(const CloudClient& client, const ui::DevirirCallContext& context) {
  auto answer = cloud_read_json(cloud_send(client, "POST", "/v1/credit", std::nullopt, context.stop));
  if (!answer) return std::unexpected(answer.error().message);
  const auto url = json_text_member(*answer, "url");
  if (!url) return std::unexpected(std::string("QIV Cloud did not return a payment page."));
  // The method succeeds only once the browser has taken the page. Unlike the balance, each failure
  // here is returned as an error.
  if (!open_url_in_browser(client, *url)) return std::unexpected(std::string(kBrowserRefused));
  return Json::object();
}

}  // namespace qiv::app
