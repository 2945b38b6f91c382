// This computer's key of QIV Cloud's models gateway, the model endpoint
// "qiv" that uses it, the balance and the payment page.
//
// The key check runs one at a time (key_lock): it keeps the stored key while
// the cloud still lists it, else asks for a key named after this computer,
// stores it, installs "qiv", and ends with exactly one "devirir:cloud" event.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "app/cloud/cloud_client.hpp"
#include "qiv/ui/app/devirir_app.hpp"

namespace qiv::ui {
class HostEventHub;
}

namespace qiv::app {

// Makes sure this computer holds a listed models key and "qiv" is
// installed, then publishes "devirir:cloud" {"error": null or text}.
void cloud_key_check(const CloudClient& client, ui::HostEventHub* hub, std::stop_token stop);

// cloud_key_check on a tracked thread of the client.
void cloud_check_start(const CloudClient& client, std::shared_ptr<ui::HostEventHub> hub);

// Installs or replaces "qiv" with the key; a refusal is only written to
// standard error.
void cloud_models_endpoint_install(const CloudClient& client, std::string_view key);
// "qiv" from the stored key, without asking the cloud.
void cloud_models_endpoint_restore(const CloudClient& client);
// The saved account read and cloud_models_endpoint_restore, once per
// client, when the cloud or the account is first asked for (a method of the
// page, such as its launch check): a served program nobody asks never opens
// the credential store.
void cloud_first_use(const CloudClient& client);
// Signed out: both cloud secrets deleted (failures ignored) and "qiv" removed.
void cloud_secrets_forget(const CloudClient& client);

// "devirir.cloud": {"balance": text or null} and, on a failure other than
// being signed out, "error"; never fails.
[[nodiscard]] ui::DevirirResult devirir_cloud_balance(const CloudClient& client, const ui::DevirirCallContext& context);
// "devirir.add_credit": opens the payment page; {}.
[[nodiscard]] ui::DevirirResult devirir_add_credit(const CloudClient& client, const ui::DevirirCallContext& context);

}  // namespace qiv::app
