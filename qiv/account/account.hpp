// The QIV account of this computer: the person's sign-in at QIV's account
// service (an OpenID Connect provider), kept in the secret store, with the
// access tokens the cloud calls carry.
//
//   auto account = AccountState::create(account_config_from_env("qiv-desktop"), secrets);
//   auto [address, pending] = QIV_TRY(account->begin_sign_in());
//   system_open(address);
//   Profile who = QIV_TRY(account->finish_sign_in(std::move(pending), 900s, stop));
//   std::string bearer = QIV_TRY(account->access_token(stop));
//
// One AccountState per process, shared. The state lock guards five slots
// (profile, cached token, cached provider, computer name, named flag) and is
// held only to copy or replace them, never across a request, a secret-store
// call or a wait. Refreshes of the access token go one at a time through the
// refresh permit, the only lock held across waits. Listeners are called with
// the listeners lock held (never together with the state lock): they must
// return quickly and add no listeners.
//
// Every request goes through one HTTP client with a 20-second limit; the
// OAuth mechanics (loopback listener, PKCE, code exchange, refresh,
// revocation) are those of the outside-service connections.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/connect/connections/oauth.hpp"
#include "qiv/connect/error.hpp"
#include "qiv/connect/secrets/backend.hpp"
#include "qiv/core/clock.hpp"
#include "qiv/core/error.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/model/settings.hpp"

namespace qiv::account {

// The signed-in person as the account service describes them.
struct Profile {
  std::string id;
  std::string email;
  std::string name;
  std::optional<std::string> image;
  std::vector<std::string> entitlements;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// What survives a restart, under "account:{account_url}". The access token
// is never saved.
struct Saved {
  std::string refresh_token;
  Profile profile;
  friend bool operator==(const Saved&, const Saved&) = default;
};

enum class AccountErrorKind { NotSignedIn, Unreachable, Cancelled, Service, Secrets };

// The message is the text shown to the person (see account_error).
using AccountError = qiv::Error<AccountErrorKind>;

// NotSignedIn "Not signed in."; Unreachable "QIV's account service could
// not be reached. Check the connection and try again."; Cancelled "The
// sign-in was not finished."; Service the detail unchanged; Secrets "The
// system keychain refused: {detail}".
AccountError account_error(AccountErrorKind kind, std::string_view detail = {});

// Not finished (Cancelled) -> Cancelled; a token endpoint's 4xx (Refused)
// -> NotSignedIn; Secrets -> Secrets with the store's own text (without the
// "secret store: " it is shown with); Http and Io -> Unreachable; any other
// kind -> Service with the error's text.
AccountError account_error_from_connect(const connect::ConnectError& error);

// The name of a kind ("NotSignedIn"), for logs and test output.
std::string_view account_error_kind_name(AccountErrorKind kind);

// One Profile from a whole text: only JSON white space may follow it. The
// record reader's message on failure.
[[nodiscard]] std::expected<Profile, std::string> profile_from_json(std::string_view text);

struct AccountConfig {
  std::string account_url;  // no trailing "/"
  std::string audience;     // no trailing "/"
  std::string client_id;
  friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

// The variable's value when set, UTF-8 and holding a character other than
// white space, taken as it stands; else the default.
std::string env_value_or(std::string_view name, std::string_view fallback,
                         const model::Environment& env = model::process_environment());

// Every trailing "/" removed ("///" becomes "").
std::string without_trailing_slashes(std::string_view text);

// QIV_ACCOUNT_URL and QIV_API_AUDIENCE (else the build's defaults), each
// without its trailing slashes, and the client id as given.
AccountConfig account_config_from_env(std::string client_id,
                                      const model::Environment& env = model::process_environment());

// A profile listener is told the current profile (none: signed out).
using ProfileListener = std::function<void(const std::optional<Profile>&)>;

// What the account's requests are made with; tests point the clock and the
// HTTP options at their own.
struct AccountOptions {
  model::http::Options http;               // default: a 20-second limit per request
  std::shared_ptr<const Clock> clock = system_clock();
  const model::Environment* env = nullptr;  // the process's when null
};

// The default options: a whole-request limit of 20 seconds.
AccountOptions account_options();

// A started sign-in: the address for the browser and what finishes it.
struct SignInStart {
  std::string address;
  connect::PendingSignIn pending;
};

class AccountState {
 public:
  // Starts signed in when a saved record is found; a store that fails is
  // logged ("account: reading the keychain: {error}") and starts signed out.
  // The record is read when the state is first used, not here: a program
  // that never asks for the account never opens the credential store.
  static std::shared_ptr<AccountState> create(AccountConfig config, connect::SharedSecrets secrets,
                                              AccountOptions options = account_options());

  AccountState(const AccountState&) = delete;
  AccountState& operator=(const AccountState&) = delete;

  const AccountConfig& config() const { return config_; }
  // "account:{account_url}".
  std::string saved_name() const;

  // A copy of the current profile, taken under the state lock.
  std::optional<Profile> current_profile();
  // Whether the saved record has been read (the state has been used).
  bool loaded() const { return loaded_flag_.load(); }

  // The service's OAuth description, discovered once and cached.
  [[nodiscard]] std::expected<connect::Provider, AccountError> provider(std::stop_token stop = {});

  [[nodiscard]] std::expected<std::optional<Saved>, AccountError> load_saved();
  [[nodiscard]] std::expected<void, AccountError> store_saved(const Saved& saved);
  // Signs out on this computer only: the record deleted, the cached token
  // and profile dropped, the listeners told when a profile was there.
  [[nodiscard]] std::expected<void, AccountError> forget();
  // Replaces the profile of a saved sign-in (NotSignedIn without one).
  [[nodiscard]] std::expected<void, AccountError> set_profile(const Profile& profile);
  void notify();
  void add_listener(ProfileListener listener);
  // A name of blanks only clears it; any call clears the named flag.
  void set_computer_name(std::string_view name);

  // The cached access token while more than 60 seconds of it are left.
  std::optional<std::string> cached_token();
  // A valid access token, refreshed (one refresh at a time) when due.
  [[nodiscard]] std::expected<std::string, AccountError> access_token(std::stop_token stop = {});

  // Listens on 127.0.0.1 and gives the authorization address.
  [[nodiscard]] std::expected<SignInStart, AccountError> begin_sign_in(std::stop_token stop = {});
  // Waits up to `limit` for the browser, exchanges the code, fetches the
  // profile, saves the sign-in, tells the listeners, revokes an earlier
  // sign-in's refresh token and names this computer.
  [[nodiscard]] std::expected<Profile, AccountError> finish_sign_in(connect::PendingSignIn pending,
                                                                    std::chrono::nanoseconds limit,
                                                                    std::stop_token stop = {});
  [[nodiscard]] std::expected<Profile, AccountError> fetch_profile(std::string_view token, std::stop_token stop = {});
  void name_computer(std::stop_token stop = {});
  void revoke(std::string_view refresh_token, std::stop_token stop = {});
  [[nodiscard]] std::expected<void, AccountError> refresh_profile(std::stop_token stop = {});
  [[nodiscard]] std::expected<void, AccountError> sign_out(std::stop_token stop = {});

 private:
  struct CachedToken {
    std::string access_token;
    Clock::Instant expiry;
  };
  struct Slots {
    std::optional<Profile> profile;
    std::optional<CachedToken> token;
    std::optional<connect::Provider> provider;
    std::optional<std::string> computer_name;
    bool computer_named = false;
  };

  AccountState(AccountConfig config, connect::SharedSecrets secrets, AccountOptions options);
  // The saved record's profile taken in, once, before the profile is first
  // read or changed.
  void ensure_loaded();
  const model::Environment& env() const;
  connect::OAuthTransport transport() const;
  // The reply's expiry on the monotonic clock, else 300 seconds from now.
  Clock::Instant expiry_of(const connect::TokenReply& reply) const;
  void cache_token(const connect::TokenReply& reply);

  const AccountConfig config_;
  const connect::SharedSecrets secrets_;
  const AccountOptions options_;
  std::once_flag loaded_;
  std::atomic<bool> loaded_flag_{false};
  Guarded<Slots> slots_{"account state"};
  Semaphore refresh_permit_{1};
  Guarded<std::vector<ProfileListener>> listeners_{"account listeners"};
};

using SharedAccount = std::shared_ptr<AccountState>;

// The one way other parts read the account: a copy of the current profile.
std::optional<Profile> account_state_locked_get_b(AccountState& account);

}  // namespace qiv::account

template <>
struct qiv::rec::Form<qiv::account::Profile> {
  using T = qiv::account::Profile;
  static constexpr std::string_view name = "Profile";
  static constexpr auto fields = Table{required("id", &T::id), required("email", &T::email),
                                       required("name", &T::name), optional("image", &T::image, always),
                                       defaulted("entitlements", &T::entitlements, always)};
};

template <>
struct qiv::rec::Form<qiv::account::Saved> {
  using T = qiv::account::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr auto fields = Table{required("refresh_token", &T::refresh_token), required("profile", &T::profile)};
};

QIV_RECORD_OUT_OF_LINE(qiv::account::Profile);
QIV_RECORD_OUT_OF_LINE(qiv::account::Saved);
