// The QIV account and the cloud in the desktop: the account state the
// builder makes, the six account methods and the eleven cloud and plugin
// methods the page reaches through the host call `ext`.
//
// A sign-in runs as a tracked thread with its own stop source in the
// SignInSlot: a new sign-in or a cancel stops the one before (its loopback
// wait and its exchange return at once, and it publishes nothing), joined
// outside the slot's lock.
#pragma once

#include <string_view>

#include "app/cloud/cloud_client.hpp"
#include "qiv/ui/app/devirir_app.hpp"

namespace qiv::app {

// AccountState with the client id "qiv-desktop" and this computer's name.
account::SharedAccount devirir_account_setup(connect::SharedSecrets secrets,
                                             const model::Environment& env = model::process_environment());

// {"state", "profile" (signed in only), "waiting", "soon": false,
// "mobileError": null}.
Json mobile_status_json(const std::optional<account::Profile>& profile, bool waiting);

// "devirir.account", "devirir.account_sign_in", "devirir.account_cancel",
// "devirir.phone_qr", "devirir.manage_account", "devirir.account_sign_out".
void devirir_account_methods_register(ui::DevirirApp& app, const CloudClient& client);

// "devirir.plugins_catalog" ... "devirir.add_credit", in the page's order.
void cloud_methods_register(ui::DevirirApp& app, const CloudClient& client);

}  // namespace qiv::app
