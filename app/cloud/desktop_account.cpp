/*
 * Answers the page's account and cloud methods, each handler holding its own copy of the client
 * and running behind method_of_cloud. Status, sign-in and cancel share one SignInSlot; a sign-in
 * answers as soon as the browser is open, and its thread later reports the end as a
 * "devirir:account" event. Sign-out works in a fixed order: stop the copy, revoke the runtime
 * token and the models key, forget the local secrets, and only then end the account session. The
 * cloud and plugin methods just pass their arguments on.
 */
#include "app/cloud/desktop_account.hpp"

#include <atomic>
#include <mutex>

#include "app/cloud/cloud_keys.hpp"
#include "app/cloud/cloud_runtime.hpp"
#include "app/cloud/integrations.hpp"
#include "qiv/core/text.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::app {

namespace {

using namespace std::chrono_literals;

// How long the person has to come back from the browser.
constexpr std::chrono::seconds kSignInLimit{900};
// How long sign-out waits for a running copy to the cloud to stop.
constexpr std::chrono::seconds kCopyStopWait{15};
// The pause between two looks at the copy; with a wait of 15 seconds that makes about 150 looks at
// most.
constexpr std::chrono::milliseconds kCopyStopLook{100};

// Only a JSON true counts: a missing key, the text "true" or params that are no object all give
// false. The key is looked for first because a const object must not be indexed by a key it lacks.
bool flag(const Json& params, std::string_view key) {
  return params.is_object() && params.contains(std::string(key)) && params[std::string(key)] == Json(true);
}

// The running sign-in task, if any: at most one is remembered, and a
// finished one stays until replaced or cancelled.
class SignInSlot {
 public:
  // `done` is shared by the slot and the thread's own lambda, so waiting() can tell that the
  // thread is through without joining it.
  struct Task {
    Thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  bool waiting() {
    std::lock_guard lock(mutex_);
    // False both with no task and with a finished one that still sits in the slot.
    return task_ && !task_->done->load();
  }
  // The task handed back is stopped; the caller lets it go outside the lock,
  // where its thread is joined.
  std::optional<Task> replace(std::optional<Task> next) {
    std::lock_guard lock(mutex_);
    // After the swap `next` holds the earlier task, so the stop below goes to that one and not to
    // the task just put in.
    std::swap(task_, next);
    if (next) next->thread.request_stop();
    return next;
  }

 private:
  std::mutex mutex_;
  std::optional<Task> task_;
};

// Runs on the slot's thread and publishes at most one event. The client is the copy held by the
// thread's lambda, so it outlives the handler that started the sign-in.
void account_sign_in_task(connect::PendingSignIn pending, const CloudClient& client,
                          const std::shared_ptr<ui::HostEventHub>& hub, std::stop_token stop) {
  auto finished = client.account->finish_sign_in(std::move(pending), kSignInLimit, stop);
  // Replaced or cancelled: the newer sign-in or the cancel speaks for it.
  if (stop.stop_requested()) return;
  // Started only after a success.
  if (finished) cloud_check_start(client, hub);
  // The state is read from the account, not taken from the outcome: a failed sign-in while an
  // earlier account is still held reports that account together with the error text. On success
  // "error" is null.
  Json status = mobile_status_json(account::account_state_locked_get_b(*client.account), false);
  status["error"] = finished ? Json() : Json(finished.error().message);
  if (hub) hub->publish_ext("devirir:account", std::move(status));
}

// Without "check" this neither loads the saved account nor refreshes the profile, and just reports
// the state held now. With it, the saved account is loaded first and the profile refreshed only if
// there was one.
ui::DevirirResult account_check(const CloudClient& client, SignInSlot& slot, const ui::DevirirCallContext& context,
                                const Json& params) {
  if (flag(params, "check")) {
    auto saved = client.account->load_saved();
    std::optional<account::AccountError> failed;
    if (!saved) {
      failed = saved.error();
    } else if (*saved) {
      if (auto refreshed = client.account->refresh_profile(context.stop); !refreshed) failed = refreshed.error();
    }
    // Offline or signed out is no news: the last known account stays.
    if (failed && failed->kind != account::AccountErrorKind::NotSignedIn &&
        failed->kind != account::AccountErrorKind::Unreachable) {
      desktop_warning("account: " + failed->message);
    }
    // Decided by the account that is left, not by `failed`. An unreachable service that leaves the
    // last known account in place still starts the cloud check, while an account that is gone has
    // its cloud secrets forgotten.
    if (account::account_state_locked_get_b(*client.account)) {
      cloud_check_start(client, context.hub);
    } else {
      cloud_secrets_forget(client);
    }
  }
  return mobile_status_json(account::account_state_locked_get_b(*client.account), slot.waiting());
}

// The steps that can fail come before the slot is touched. If the sign-in cannot begin or the
// browser refuses, an earlier sign-in goes on waiting as before.
ui::DevirirResult account_sign_in(const CloudClient& client, SignInSlot& slot, const ui::DevirirCallContext& context) {
  auto begun = client.account->begin_sign_in(context.stop);
  if (!begun) return std::unexpected(begun.error().message);
  // Has to be set before `pending` is moved into the thread below.
  begun->pending.return_address = client.account->config().account_url + "/signed-in";
  if (!open_url_in_browser(client, begun->address)) return std::unexpected(std::string(kBrowserRefused));
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The lambda owns all it uses, as the handler returns while it still runs. It is mutable because
  // `pending` is moved out of it when the task starts.
  Thread thread("qiv-sign-in", [pending = std::move(begun->pending), client, hub = context.hub,
                                done](std::stop_token stop) mutable {
    account_sign_in_task(std::move(pending), client, hub, stop);
    // Set last, so waiting() stays true until the task has done all its work, its event included.
    done->store(true);
  });
  // The earlier task, stopped, is joined here, after the slot's lock.
  auto earlier = slot.replace(SignInSlot::Task{.thread = std::move(thread), .done = std::move(done)});
  earlier.reset();
  return mobile_status_json(account::account_state_locked_get_b(*client.account), true);
}

// With nothing in the slot this does no more than report the state. Otherwise the reset joins the
// stopped thread before the answer goes out, so no event of that sign-in can follow the answer.
ui::DevirirResult account_cancel(const CloudClient& client, SignInSlot& slot) {
  auto earlier = slot.replace(std::nullopt);
  earlier.reset();
  return mobile_status_json(account::account_state_locked_get_b(*client.account), false);
}

ui::DevirirResult account_sign_out(const CloudClient& client, const ui::DevirirCallContext& context) {
  const auto stop = context.stop;
  // The copy is told to stop before the runtime token it may be using is revoked.
  cloud_copy_request_stop(client);
  const auto& clock = *client.seams->clock;
  const auto deadline = later(clock.now(), kCopyStopWait);
  // Time comes from the client's clock, so a test can drive the wait. After 15 seconds the
  // sign-out goes on even if the copy still runs; a stopped sleep ends the wait early.
  while (cloud_copy_running(client) && clock.now() < deadline) {
    if (!clock.sleep_for(kCopyStopLook, stop)) break;
  }
  {
    // Both locks are held until the secrets are forgotten. The second is tried only once the first
    // is held, and code that takes both must keep this order or two threads could block each
    // other.
    auto key = client.key_lock->acquire(stop);
    auto opening = key ? client.runtime_open_lock->acquire(stop) : std::nullopt;
    // Nothing has been revoked or forgotten at this point, so a stop here leaves the account
    // signed in; only the copy has been asked to end.
    if (!key || !opening) return std::unexpected(std::string("The sign-out was stopped."));
    if (const auto credential = cloud_runtime_credential_read(client)) {
      // A failed revocation is logged and does not hold up the sign-out, so a person who is
      // offline still gets the local secrets removed. The models key below is treated the same
      // way.
      if (auto revoked = cloud_runtime_token_revoke(client, credential->name, stop); !revoked) {
        desktop_warning("cloud runtime: the token was not revoked: " + revoked.error().message);
      }
    }
    if (const auto key_entry = cloud_key_keychain_entry(client)) {
      if (auto deleted = cloud_send(client, "DELETE", "/v1/keys/" + path_segment_encode(key_entry->id), std::nullopt,
                                    stop);
          !deleted) {
        desktop_warning("QIV models: the key was not revoked: " + deleted.error().message);
      }
    }
    // Comes after both revocations, which need the credential's name and the key's id from what is
    // stored here.
    cloud_secrets_forget(client);
  }
  // The account goes last, after the cloud calls above that act in its name. If this fails the
  // caller gets the error, with the cloud secrets already forgotten.
  if (auto signed_out = client.account->sign_out(stop); !signed_out) return std::unexpected(signed_out.error().message);
  if (auto hub = context.hub) hub->publish_ext("devirir:cloud", Json{{"error", nullptr}});
  // A sign-in under way goes on untouched, but the signed-out page waits
  // for none: its own event says how it ended.
  return mobile_status_json(account::account_state_locked_get_b(*client.account), false);
}

// Each method first puts the stored models key back, once.
void method_of_cloud(ui::DevirirApp& app, std::string name, const CloudClient& client, ui::DevirirHandler handler) {
  app.method(std::move(name), [client, handler = std::move(handler)](const ui::DevirirCallContext& context,
                                                                       const Json& params) {
    // Runs ahead of every call, so no handler starts before it.
    cloud_first_use(client);
    return handler(context, params);
  });
}

}  // namespace

account::SharedAccount devirir_account_setup(connect::SharedSecrets secrets, const model::Environment& env) {
  auto state = account::AccountState::create(account::account_config_from_env("qiv-desktop", env), std::move(secrets));
  // Without a name in the environment the account keeps whatever it had.
  if (auto name = computer_name_from_env(env)) state->set_computer_name(*name);
  return state;
}

Json mobile_status_json(const std::optional<account::Profile>& profile, bool waiting) {
  Json status{{"state", profile ? "signed_in" : "signed_out"}};
  if (profile) status["profile"] = rec::write_value(*profile);
  status["waiting"] = waiting;
  status["soon"] = false;
  status["mobileError"] = nullptr;
  return status;
}

void devirir_account_methods_register(ui::DevirirApp& app, const CloudClient& client) {
  // One slot for the status, sign-in and cancel handlers, which keep it alive between them.
  // Sign-out is not given it, so it cannot stop a sign-in.
  auto slot = std::make_shared<SignInSlot>();
  method_of_cloud(app, "devirir.account", client, [client, slot](const ui::DevirirCallContext& context, const Json& params) {
    return account_check(client, *slot, context, params);
  });
  method_of_cloud(app, "devirir.account_sign_in", client, [client, slot](const ui::DevirirCallContext& context, const Json&) {
    return account_sign_in(client, *slot, context);
  });
  method_of_cloud(app, "devirir.account_cancel", client, [client, slot](const ui::DevirirCallContext&, const Json&) {
    return account_cancel(client, *slot);
  });
  // This desktop pairs no phones: the `token` command does.
  method_of_cloud(app, "devirir.phone_qr", client, [](const ui::DevirirCallContext&, const Json&) -> ui::DevirirResult { return Json(); });
  method_of_cloud(app, "devirir.manage_account", client, [client](const ui::DevirirCallContext&, const Json&) -> ui::DevirirResult {
    if (!open_url_in_browser(client, client.account->config().account_url + "/account")) {
      return std::unexpected(std::string(kBrowserRefused));
    }
    return Json::object();
  });
  method_of_cloud(app, "devirir.account_sign_out", client, [client](const ui::DevirirCallContext& context, const Json&) {
    return account_sign_out(client, context);
  });
}

// The handlers capture the client by value, since they outlive this call. Those that take a
// context pass it on; stopping and clearing a copy get none, so the caller's stop does not reach
// them.
void cloud_methods_register(ui::DevirirApp& app, const CloudClient& client) {
  using Context = ui::DevirirCallContext;
  method_of_cloud(app, "devirir.plugins_catalog", client,
             [client](const Context& context, const Json&) { return devirir_plugins_catalog(client, context); });
  method_of_cloud(app, "devirir.plugins_connections", client,
             [client](const Context& context, const Json&) { return devirir_plugins_connections(client, context); });
  method_of_cloud(app, "devirir.plugins_connect", client, [client](const Context& context, const Json& params) {
    return devirir_plugins_connect(client, context, params);
  });
  method_of_cloud(app, "devirir.plugins_disconnect", client, [client](const Context& context, const Json& params) {
    return devirir_plugins_disconnect(client, context, params);
  });
  method_of_cloud(app, "devirir.cloud", client, [client](const Context& context, const Json&) { return devirir_cloud_balance(client, context); });
  method_of_cloud(app, "devirir.cloud_place", client,
             [client](const Context& context, const Json&) { return devirir_cloud_place(client, context); });
  method_of_cloud(app, "devirir.cloud_open", client, [client](const Context& context, const Json& params) {
    return devirir_cloud_open(client, context, params);
  });
  method_of_cloud(app, "devirir.cloud_copy", client, [client](const Context& context, const Json& params) {
    return devirir_cloud_copy(client, context, params);
  });
  method_of_cloud(app, "devirir.cloud_copy_stop", client, [client](const Context&, const Json&) { return devirir_cloud_copy_stop(client); });
  method_of_cloud(app, "devirir.cloud_copy_clear", client,
             [client](const Context&, const Json&) { return devirir_cloud_copy_clear(client); });
  method_of_cloud(app, "devirir.add_credit", client, [client](const Context& context, const Json&) { return devirir_add_credit(client, context); });
}

}  // namespace qiv::app
