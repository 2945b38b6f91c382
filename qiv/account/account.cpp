/*
 * Holds one sign-in at an account service: the refresh token and profile lie in the secret store,
 * the access token and the service's description in memory. A sign-in runs begin_sign_in and then
 * finish_sign_in, which stores the result and tells the listeners. Later calls get their token
 * from access_token, which answers from memory or refreshes under a permit and stores a replaced
 * refresh token. State in memory sits behind slots_, locked for short steps and released before
 * requests and listener calls.
 */
#include "qiv/account/account.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "qiv/core/json_lookup.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/record_define.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/http/wire_text.hpp"

QIV_RECORD_DEFINE(qiv::account::Profile);
QIV_RECORD_DEFINE(qiv::account::Saved);

#ifndef QIV_DEFAULT_ACCOUNT_URL
// A build may define this macro itself; QIV_ACCOUNT_URL in the environment still wins at run time.
#define QIV_DEFAULT_ACCOUNT_URL "https://account.qiv.app"
#endif
#ifndef QIV_DEFAULT_API_AUDIENCE
#define QIV_DEFAULT_API_AUDIENCE "https://api.qiv.app"
#endif

namespace qiv::account {

namespace {

constexpr std::string_view kLogTarget = "qiv_account";
constexpr std::chrono::seconds kRequestLimit{20};
// A token reply without an expiry is trusted this long.
constexpr std::chrono::seconds kUnstatedTokenLife{300};
// Time kept in hand so a token does not run out on its way to the service. With the 300 s life
// above, a token without a stated expiry is handed out for 240 s.
constexpr std::chrono::seconds kTokenMargin{60};

// offline_access is the OpenID Connect scope that asks for a refresh token; finish_sign_in fails
// when the reply has none.
const std::vector<std::string>& identity_scopes() {
  static const std::vector<std::string> scopes = {"openid", "profile", "email", "offline_access", "runtime.pair"};
  return scopes;
}

// Having no profile counts as a difference, so the first one to arrive is announced too.
bool profiles_differ(const std::optional<Profile>& held, const Profile& next) {
  return !held || *held != next;
}

model::http::Request bearer_request(std::string method, std::string url, std::string_view token) {
  model::http::Request request{.method = std::move(method), .url = std::move(url), .headers = {}, .body = {}};
  request.headers.add("Authorization", "Bearer " + std::string(token));
  return request;
}

}  // namespace

// The detail reaches the message for Service and Secrets; the other three kinds have fixed
// sentences and drop it.
AccountError account_error(AccountErrorKind kind, std::string_view detail) {
  switch (kind) {
    case AccountErrorKind::NotSignedIn: return {kind, "Not signed in."};
    case AccountErrorKind::Unreachable:
      return {kind, "QIV's account service could not be reached. Check the connection and try again."};
    case AccountErrorKind::Cancelled: return {kind, "The sign-in was not finished."};
    case AccountErrorKind::Service: return {kind, std::string(detail)};
    case AccountErrorKind::Secrets: return {kind, fmt::format("The system keychain refused: {}", detail)};
  }
  return {kind, std::string(detail)};
}

std::string_view account_error_kind_name(AccountErrorKind kind) {
  switch (kind) {
    case AccountErrorKind::NotSignedIn: return "NotSignedIn";
    case AccountErrorKind::Unreachable: return "Unreachable";
    case AccountErrorKind::Cancelled: return "Cancelled";
    case AccountErrorKind::Service: return "Service";
    case AccountErrorKind::Secrets: return "Secrets";
  }
  return "Service";
}

// Folds the connect layer's kinds into the account's. Refused means the service no longer accepts
// the sign-in, so it becomes NotSignedIn, while transport failures become Unreachable and lose
// their own text.
AccountError account_error_from_connect(const connect::ConnectError& error) {
  using connect::ConnectErrorKind;
  switch (error.kind) {
    case ConnectErrorKind::Cancelled: return account_error(AccountErrorKind::Cancelled);
    case ConnectErrorKind::Refused: return account_error(AccountErrorKind::NotSignedIn);
    case ConnectErrorKind::Secrets: {
      // account_error adds its own lead-in, so this one is cut: "secret store: locked" ends as
      // "The system keychain refused: locked".
      constexpr std::string_view kShownAs = "secret store: ";
      std::string_view text = error.message;
      if (text.starts_with(kShownAs)) text.remove_prefix(kShownAs.size());
      return account_error(AccountErrorKind::Secrets, text);
    }
    case ConnectErrorKind::Http:
    case ConnectErrorKind::Io: return account_error(AccountErrorKind::Unreachable);
    default: return account_error(AccountErrorKind::Service, error.full_text());
  }
}

std::expected<Profile, std::string> profile_from_json(std::string_view text) {
  auto read = rec::read_text<Profile>(text);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

// A value of nothing but whitespace counts as unset. Any other value is returned as it stands,
// with surrounding spaces kept.
std::string env_value_or(std::string_view name, std::string_view fallback, const model::Environment& env) {
  auto value = env.text(name);
  if (!value || trim_unicode_whitespace(*value).empty()) return std::string(fallback);
  return std::move(*value);
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

// The trimmed account_url is also part of the secret store's entry name and is compared with the
// issuer, so spellings with and without a final slash mean the same account.
AccountConfig account_config_from_env(std::string client_id, const model::Environment& env) {
  return AccountConfig{
      .account_url = without_trailing_slashes(env_value_or("QIV_ACCOUNT_URL", QIV_DEFAULT_ACCOUNT_URL, env)),
      .audience = without_trailing_slashes(env_value_or("QIV_API_AUDIENCE", QIV_DEFAULT_API_AUDIENCE, env)),
      .client_id = std::move(client_id)};
}

AccountOptions account_options() {
  AccountOptions options;
  // The limit covers a whole request, 20,000 ms, and also applies to the OAuth calls, since
  // transport passes the same options on.
  options.http.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  return options;
}

AccountState::AccountState(AccountConfig config, connect::SharedSecrets secrets, AccountOptions options)
    : config_(std::move(config)), secrets_(std::move(secrets)), options_(std::move(options)) {}

std::shared_ptr<AccountState> AccountState::create(AccountConfig config, connect::SharedSecrets secrets,
                                                   AccountOptions options) {
  return std::shared_ptr<AccountState>(new AccountState(std::move(config), std::move(secrets), std::move(options)));
}

// Reads the stored profile into memory once; threads that arrive meanwhile wait for it. load_saved
// must not call back into this method, because call_once would then wait on itself.
void AccountState::ensure_loaded() {
  std::call_once(loaded_, [this] {
    auto saved = load_saved();
    if (!saved) {
      log::warn(kLogTarget, "account: reading the keychain: " + saved.error().message);
    } else if (*saved) {
      slots_.lock()->profile = std::move((*saved)->profile);
    }
    // Set after a failed read as well: it marks that the attempt was made, not that a profile was
    // found.
    loaded_flag_.store(true);
  });
}

const model::Environment& AccountState::env() const {
  return options_.env != nullptr ? *options_.env : model::process_environment();
}

connect::OAuthTransport AccountState::transport() const {
  return connect::OAuthTransport{.options = options_.http, .clock = options_.clock};
}

// The address is part of the name, so sign-ins at different services lie side by side. Changing
// this format would leave existing sign-ins unfound.
std::string AccountState::saved_name() const { return "account:" + config_.account_url; }

std::optional<Profile> AccountState::current_profile() {
  ensure_loaded();
  return slots_.lock()->profile;
}

// The first call may read the secret store, since current_profile loads before it answers.
std::optional<Profile> account_state_locked_get_b(AccountState& account) { return account.current_profile(); }

// Reads the service's OpenID configuration and keeps the description after the first success.
// Failures are not kept, so the next call asks again. Callers that arrive together may each send
// the request, and the last answer stays.
std::expected<connect::Provider, AccountError> AccountState::provider(std::stop_token stop) {
  // The description is copied out and the lock released within this condition, so the request
  // below runs without it.
  if (auto held = slots_.lock()->provider) return std::move(*held);
  const std::string url = config_.account_url + "/.well-known/openid-configuration";
  auto response = model::http::send(model::http::Request{.method = "GET", .url = url, .headers = {}, .body = {}},
                                    options_.http, std::move(stop));
  if (!response) return std::unexpected(account_error(AccountErrorKind::Unreachable));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        account_error(AccountErrorKind::Service, fmt::format("the account service answered {} for its configuration",
                                                             model::http::status_text(response->status))));
  }
  auto parsed = parse_json(response->body);
  if (!parsed) return std::unexpected(account_error(AccountErrorKind::Unreachable));
  const Json& document = *parsed;
  const auto issuer = json_text_member(document, "issuer");
  // Refresh tokens go to the endpoints this document names, so it must belong to the configured
  // service. A final slash in the issuer makes no difference.
  if (!issuer || without_trailing_slashes(*issuer) != config_.account_url) {
    return std::unexpected(account_error(AccountErrorKind::Service, url + " names another issuer"));
  }
  std::array<std::string, 2> endpoints;
  // The order matters: index 0 becomes auth_url and index 1 token_url below.
  constexpr std::array<std::string_view, 2> kKeys = {"authorization_endpoint", "token_endpoint"};
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto value = json_text_member(document, kKeys[i]);
    if (!value) {
      return std::unexpected(
          account_error(AccountErrorKind::Service, fmt::format("the account service has no {}", kKeys[i])));
    }
    endpoints[i] = std::move(*value);
  }
  // A missing revocation endpoint is allowed and leaves revoke_url empty. The prompt parameter
  // asks the service to have the user sign in again, and resource names the API the tokens are
  // meant for.
  connect::Provider described{
      .id = "qiv-account",
      .label = "QIV",
      .oauth = connect::OAuth{.auth_url = std::move(endpoints[0]),
                              .token_url = std::move(endpoints[1]),
                              .revoke_url = json_text_member(document, "revocation_endpoint"),
                              .client_id = config_.client_id,
                              .client_id_env = std::nullopt,
                              .client_secret = std::nullopt,
                              .client_secret_env = std::nullopt,
                              .identity_scopes = identity_scopes(),
                              .params = {{"prompt", "login"}, {"resource", config_.audience}}}};
  slots_.lock()->provider = described;
  return described;
}

// Has three outcomes: an error when the store fails, an empty optional when there is no usable
// entry, or the saved record. It leaves slots_ alone.
std::expected<std::optional<Saved>, AccountError> AccountState::load_saved() {
  auto value = secrets_->get(saved_name());
  if (!value) return std::unexpected(account_error_from_connect(value.error()));
  if (!*value) return std::nullopt;
  // A damaged record behaves as signed out.
  auto saved = rec::read_text<Saved>(**value);
  if (!saved) return std::nullopt;
  return std::optional<Saved>(std::move(*saved));
}

// Replaces the whole entry, so a caller that changes one field must pass the other along
// unchanged.
std::expected<void, AccountError> AccountState::store_saved(const Saved& saved) {
  if (auto put = secrets_->put(saved_name(), rec::write_text(saved)); !put) {
    return std::unexpected(account_error_from_connect(put.error()));
  }
  return {};
}

// Listeners run on the calling thread with listeners_ locked, so a listener must not add another
// or cause a further notification. The caller must have let go of slots_, which current_profile
// locks.
void AccountState::notify() {
  const auto profile = current_profile();
  auto listeners = listeners_.lock();
  for (const auto& listener : *listeners) listener(profile);
}

void AccountState::add_listener(ProfileListener listener) { listeners_.lock()->push_back(std::move(listener)); }

// Removes the stored entry first: if the store refuses, memory stays as it was and the user
// remains signed in.
std::expected<void, AccountError> AccountState::forget() {
  ensure_loaded();
  if (auto removed = secrets_->remove(saved_name()); !removed) {
    return std::unexpected(account_error_from_connect(removed.error()));
  }
  bool had_profile = false;
  {
    // This guard's scope ends before notify, which takes slots_ again.
    auto slots = slots_.lock();
    slots->token.reset();
    had_profile = slots->profile.has_value();
    slots->profile.reset();
  }
  // Forgetting when no profile is held tells the listeners nothing.
  if (had_profile) notify();
  return {};
}

// Needs a stored sign-in, whose refresh token is written back beside the new profile. Memory
// changes after the store succeeds, so a failed write leaves the held profile in place.
std::expected<void, AccountError> AccountState::set_profile(const Profile& profile) {
  ensure_loaded();
  auto saved = QIV_TRY(load_saved());
  if (!saved) return std::unexpected(account_error(AccountErrorKind::NotSignedIn));
  const bool changed = profiles_differ(slots_.lock()->profile, profile);
  QIV_TRY(store_saved(Saved{.refresh_token = saved->refresh_token, .profile = profile}));
  slots_.lock()->profile = profile;
  // An unchanged profile is still written to the store but not announced.
  if (changed) notify();
  return {};
}

// A blank name clears the setting; any other is kept untrimmed.
void AccountState::set_computer_name(std::string_view name) {
  auto slots = slots_.lock();
  if (trim_unicode_whitespace(name).empty()) {
    slots->computer_name.reset();
  } else {
    slots->computer_name = std::string(name);
  }
  // Makes the next name_computer call tell the service, even when the name is the same as before.
  slots->computer_named = false;
}

std::optional<std::string> AccountState::cached_token() {
  const auto now = options_.clock->now();
  auto slots = slots_.lock();
  // The comparison is strict: with exactly 60 s left the token is passed over, with 61 s it is
  // used.
  if (slots->token && slots->token->expiry > later(now, kTokenMargin)) return slots->token->access_token;
  return std::nullopt;
}

// Turns the reply's wall-clock expiry into an instant by way of the time left. If the wall clock
// reads 1,000,000 ms and the expiry 1,600,000 ms, the result is now plus 600 s.
Clock::Instant AccountState::expiry_of(const connect::TokenReply& reply) const {
  const auto now = options_.clock->now();
  if (!reply.expires_at_unix_ms) return later(now, kUnstatedTokenLife);
  const auto wall = options_.clock->unix_ms();
  // The difference is unsigned, so an expiry already past must be caught here; subtracting would
  // wrap to a huge lifetime.
  const auto left_ms = *reply.expires_at_unix_ms > wall ? *reply.expires_at_unix_ms - wall : 0;
  // An expiry past what the clock can hold is held at its largest instant.
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  // The cap is 9,223,372,036,854 ms, about 292 years, the largest count of whole milliseconds
  // whose nanoseconds fit in a signed 64-bit number.
  return later(now, std::chrono::milliseconds(static_cast<std::int64_t>(std::min(left_ms, kMaxMs))));
}

void AccountState::cache_token(const connect::TokenReply& reply) {
  const auto expiry = expiry_of(reply);
  slots_.lock()->token = CachedToken{.access_token = reply.access_token, .expiry = expiry};
}

// Answers from the cache or refreshes, one caller at a time. Parallel refreshes would present the
// same refresh token twice, which a service that replaces it on use may refuse.
std::expected<std::string, AccountError> AccountState::access_token(std::stop_token stop) {
  if (auto token = cached_token()) return std::move(*token);
  // A stop request while waiting for the permit ends the call as Cancelled.
  auto permit = refresh_permit_.acquire(stop);
  if (!permit) return std::unexpected(account_error(AccountErrorKind::Cancelled));
  // Whoever held the permit before may have refreshed meanwhile.
  if (auto token = cached_token()) return std::move(*token);
  auto saved = QIV_TRY(load_saved());
  if (!saved) return std::unexpected(account_error(AccountErrorKind::NotSignedIn));
  const auto described = QIV_TRY(provider(stop));
  auto reply = connect::refresh_tokens(transport(), described, saved->refresh_token, stop, env());
  if (!reply) {
    // A refusal ends the sign-in here too, so the entry and profile go. Other failures, such as a
    // lost connection, leave the sign-in in place for a later try.
    if (reply.error().kind == connect::ConnectErrorKind::Refused) {
      log::info(kLogTarget, fmt::format("account: the service ended this sign-in ({})", reply.error().message));
      QIV_TRY(forget());
      return std::unexpected(account_error(AccountErrorKind::NotSignedIn));
    }
    return std::unexpected(account_error_from_connect(reply.error()));
  }
  // A replacement is stored before the access token is cached, since the old refresh token may no
  // longer work. Without one in the reply, the stored token stays in use.
  if (reply->refresh_token) {
    QIV_TRY(store_saved(Saved{.refresh_token = *reply->refresh_token, .profile = saved->profile}));
  }
  cache_token(*reply);
  return reply->access_token;
}

// Prepares a sign-in without touching the saved one. The caller opens the address and passes the
// pending part to finish_sign_in.
std::expected<SignInStart, AccountError> AccountState::begin_sign_in(std::stop_token stop) {
  const auto described = QIV_TRY(provider(std::move(stop)));
  const auto client_id = described.oauth.resolve_client_id(env());
  if (!client_id) {
    return std::unexpected(
        account_error(AccountErrorKind::Service, "this build of QIV has no sign-in for " + described.label));
  }
  // The pair holds the pending sign-in first and the address second.
  auto begun = connect::begin_sign_in(described, *client_id, {});
  if (!begun) return std::unexpected(account_error_from_connect(begun.error()));
  return SignInStart{.address = std::move(begun->second), .pending = std::move(begun->first)};
}

std::expected<Profile, AccountError> AccountState::fetch_profile(std::string_view token, std::stop_token stop) {
  auto response = model::http::send(bearer_request("GET", config_.account_url + "/v1/me", token), options_.http,
                                    std::move(stop));
  if (!response) return std::unexpected(account_error(AccountErrorKind::Unreachable));
  if (response->status == 401) {
    // Drops the rejected token so the next access_token call does not hand it out again. The
    // stored sign-in stays; refresh_profile decides whether to forget it.
    slots_.lock()->token.reset();
    return std::unexpected(account_error(AccountErrorKind::NotSignedIn));
  }
  if (response->status != 200) {
    return std::unexpected(account_error(
        AccountErrorKind::Service, "the account service answered " + model::http::status_text(response->status)));
  }
  auto profile = profile_from_json(response->body);
  if (!profile) {
    return std::unexpected(
        account_error(AccountErrorKind::Service, "the account service answered: " + profile.error()));
  }
  return std::move(*profile);
}

// Waits for the sign-in to complete, then replaces the saved one. The store is written once the
// profile has been fetched, so an earlier failure leaves the previous entry there.
std::expected<Profile, AccountError> AccountState::finish_sign_in(connect::PendingSignIn pending,
                                                                  std::chrono::nanoseconds limit,
                                                                  std::stop_token stop) {
  ensure_loaded();
  auto reply = connect::complete_sign_in(pending, limit, transport(), stop, env());
  if (!reply) return std::unexpected(account_error_from_connect(reply.error()));
  if (!reply->refresh_token) {
    return std::unexpected(account_error(AccountErrorKind::Service, "the account service gave no refresh token"));
  }
  cache_token(*reply);
  auto profile = QIV_TRY(fetch_profile(reply->access_token, stop));
  // Must come before store_saved, which overwrites the entry that holds the earlier refresh token.
  const auto earlier = QIV_TRY(load_saved());
  QIV_TRY(store_saved(Saved{.refresh_token = *reply->refresh_token, .profile = profile}));
  slots_.lock()->profile = profile;
  notify();
  // The earlier token is revoked after its replacement is stored. A failure here is logged and
  // does not undo the new sign-in.
  if (earlier) revoke(earlier->refresh_token, stop);
  // The service is told the name together with the refresh token, so a new token means telling it
  // again.
  slots_.lock()->computer_named = false;
  name_computer(stop);
  return profile;
}

// Sends the computer's name at most once per name and sign-in after success. Failures do not reach
// the caller; computer_named stays false, so a later call tries again.
void AccountState::name_computer(std::stop_token stop) {
  std::string name;
  {
    auto slots = slots_.lock();
    if (!slots->computer_name || slots->computer_named) return;
    // Copied so the lock is free before access_token, which takes it again.
    name = *slots->computer_name;
  }
  auto token = access_token(stop);
  if (!token) return;
  // Read after access_token, because a refresh there may have replaced the stored refresh token.
  auto saved = load_saved();
  if (!saved || !*saved) return;
  auto request = bearer_request("PUT", config_.account_url + "/v1/me/computer", *token);
  request.headers.add("Content-Type", "application/json");
  request.body = print_json(Json{{"name", name}, {"refresh_token", (*saved)->refresh_token}});
  auto response = model::http::send(request, options_.http, std::move(stop));
  if (!response) {
    log::debug(kLogTarget, "account: naming this computer: the service did not answer");
    return;
  }
  // A 404 counts as done, so a service without this address is not asked again until a new name or
  // sign-in.
  if ((response->status >= 200 && response->status <= 299) || response->status == 404) {
    slots_.lock()->computer_named = true;
    return;
  }
  log::debug(kLogTarget,
             "account: naming this computer: the service answered " + model::http::status_text(response->status));
}

// Reports failures to the log alone: its callers have already removed or replaced the token
// locally.
void AccountState::revoke(std::string_view refresh_token, std::stop_token stop) {
  auto described = provider(stop);
  if (!described) {
    log::warn(kLogTarget, "account: revoking at the service: " + described.error().message);
    return;
  }
  if (auto done = connect::revoke_token(transport(), *described, refresh_token, std::move(stop), env()); !done) {
    log::warn(kLogTarget, "account: revoking at the service: " + account_error_from_connect(done.error()).message);
  }
}

// Fetches the profile afresh and stores it. A 401 ends the sign-in through forget; other failures
// return with the saved sign-in untouched.
std::expected<void, AccountError> AccountState::refresh_profile(std::stop_token stop) {
  const auto token = QIV_TRY(access_token(stop));
  auto profile = fetch_profile(token, stop);
  if (!profile) {
    if (profile.error().kind == AccountErrorKind::NotSignedIn) {
      QIV_TRY(forget());
    }
    return std::unexpected(profile.error());
  }
  QIV_TRY(set_profile(*profile));
  // Gives an earlier unsuccessful naming another chance; it returns at once when there is no name
  // or the service has it.
  name_computer(std::move(stop));
  return {};
}

// The saved record is read before forget deletes it, as revoking needs its refresh token. Local
// removal comes first, so signing out also works when the service cannot be reached.
std::expected<void, AccountError> AccountState::sign_out(std::stop_token stop) {
  const auto saved = QIV_TRY(load_saved());
  QIV_TRY(forget());
  if (saved) revoke(saved->refresh_token, std::move(stop));
  return {};
}

}  // namespace qiv::account
