/*
 * Decides whether the window opens on this computer's runtime or another one, and keeps the saved
 * connection in step with that decision. A request takes one of three paths: forget what is saved,
 * open it, or connect to a given address and save it. A saved connection counts only while the
 * file and the credential entry hold the same address. Connecting writes the entry before the
 * file, and forgetting removes the file before the entry.
 */
#include "app/connection.hpp"

#include <system_error>

#include <fmt/format.h>

#include "qiv/connect/secrets/backend.hpp"
#include "qiv/connect/secrets/keychain.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/limits.hpp"

namespace qiv::app {
namespace {

EntryError connect_error(std::string message) { return EntryError(EntryErrorKind::connect, std::move(message)); }

std::filesystem::path connection_file(const std::filesystem::path& home) { return home / kConnectionFile; }

// --local: the file first; the entry only once the file is gone, so a file
// that stays keeps the address and its token together. A file that was never
// there counts as gone: a --connect whose file write failed after its entry
// was written leaves exactly that, and the token must not stay behind.
ConnectDecision forget_connection(const ConnectRequest& request, const ConnectionServices& services) {
  std::error_code ec;
  std::filesystem::remove(connection_file(request.home), ec);  // a missing file is no error
  // The result is dropped on purpose: with the file gone, saved_connection_load finds no address
  // and gives none, even if the entry could not be removed.
  if (!ec) (void)services.credentials.remove(connection_credential_name(request.home, services.env));
  return ThisComputer{};
}

ConnectDecision open_saved(const ConnectRequest& request, const ConnectionServices& services) {
  const auto name = connection_credential_name(request.home, services.env);
  if (const auto saved = saved_connection_load(services.credentials, name, request.home)) {
    return OtherRuntime{saved->url, saved->token};
  }
  ThisComputer here;
  // Reached when the load gave none. An address still in the file means its token is missing,
  // unreadable or saved for another address, so the notice names it; without one there is nothing
  // to report.
  if (const auto address = saved_connection_url(request.home)) {
    here.notice = fmt::format(
        "qiv-desktop: the saved connection to {0} has no token saved for that address here; connect again with "
        "--connect {0} --token T",
        *address);
  }
  return here;
}

std::expected<ConnectDecision, EntryError> connect_to(const ConnectRequest& request,
                                                      const ConnectionServices& services) {
  std::string url = *request.connect;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return std::unexpected(connect_error(fmt::format("`{}` is not an address (https://…)", url)));
  }
  if (auto made = make_private_folder(request.home); !made) return std::unexpected(connect_error(made.error().message));
  const auto name = connection_credential_name(request.home, services.env);

  std::optional<std::string> token = request.token;
  if (!token && services.env) token = services.env("QIV_TOKEN");
  if (!token) {
    // A saved token is reused only for the address it was saved with, so it never goes to a
    // different runtime.
    if (auto saved = saved_connection_load(services.credentials, name, request.home); saved && saved->url == url) {
      token = saved->token;
    }
  }
  if (!token) {
    return std::unexpected(connect_error(
        "--connect needs --token (or QIV_TOKEN): create one on the runtime with `qiv-desktop token create NAME`"));
  }
  // If this fails, the file is still untouched. If the file write below fails instead, the file
  // keeps its former address or stays absent, and the new token is not loaded for a different
  // address.
  if (auto kept = services.credentials.put(name, saved_connection_text({url, *token})); !kept) {
    return std::unexpected(connect_error(kept.error().message));
  }
  if (auto made = make_private_folder(request.home); !made) return std::unexpected(connect_error(made.error().message));
  if (auto written = services.write_file(connection_file(request.home), print_json(Json{{"url", url}})); !written) {
    return std::unexpected(connect_error(written.error().message));
  }
  return OtherRuntime{url, *token};
}

}  // namespace

std::string saved_connection_text(const SavedConnection& saved) {
  return print_json(Json{{"url", saved.url}, {"token", saved.token}});
}

std::optional<SavedConnection> saved_connection_read(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto url = parsed->find("url");
  const auto token = parsed->find("token");
  if (url == parsed->end() || token == parsed->end() || !url->is_string() || !token->is_string()) return std::nullopt;
  return SavedConnection{url->get<std::string>(), token->get<std::string>()};
}

std::string connection_credential_name(const std::filesystem::path& home, const EnvLookup& env) {
  // An empty env function is allowed and means that no default home is known.
  return connect::connection_token_entry(home, env ? devirir_home_default(env) : std::nullopt);
}

std::optional<std::string> saved_connection_url(const std::filesystem::path& home) {
  auto text = read_owned_file(connection_file(home), kSettingsFileMaxBytes);
  // Two ways to have no text: the read failed, or it succeeded with nothing to return.
  if (!text || !*text) return std::nullopt;
  auto parsed = parse_json(**text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto url = parsed->find("url");
  if (url == parsed->end() || !url->is_string()) return std::nullopt;
  return url->get<std::string>();
}

std::optional<SavedConnection> saved_connection_load(connect::SecretBackend& credentials, std::string_view name,
                                                     const std::filesystem::path& home) {
  const auto address = saved_connection_url(home);
  if (!address) return std::nullopt;
  auto entry = credentials.get(name);
  if (!entry || !*entry) return std::nullopt;
  auto saved = saved_connection_read(**entry);
  // An entry left over from another address is treated as no entry at all.
  if (!saved || saved->url != *address) return std::nullopt;
  return saved;
}

std::expected<ConnectDecision, EntryError> devirir_connect_remote(const ConnectRequest& request,
                                                                  const ConnectionServices& services) {
  // local wins over any address given with it. An empty address counts as none, while "///" goes
  // on to connect_to and fails there.
  if (request.local) return forget_connection(request, services);
  if (!request.connect || request.connect->empty()) return open_saved(request, services);
  return connect_to(request, services);
}

}  // namespace qiv::app
