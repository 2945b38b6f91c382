/*
 * Reads a notification relay's origin, route and expiry from the environment and accepts them only
 * together. A variable that is not set means there is no relay, which is no error; a value that
 * breaks a rule is refused with a reason. The opening variant turns such a refusal into a logged
 * warning and goes on without a relay. Environment and clock are both passed in, so the outcome
 * depends on nothing else.
 */
#include "qiv/ui/notify/native_push_relay.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cstdlib>

#include "qiv/core/log.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/core/utf8.hpp"

namespace qiv::ui {
namespace {

constexpr std::string_view kBadRelay = "invalid notification relay configuration";

// An empty text is not a number, so an empty last label does not count as one.
bool digits_only(std::string_view text, bool hex) {
  return !text.empty() && std::ranges::all_of(text, [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
  });
}

// A browser's URL parser reads a host whose last label is a number ("1.2.3",
// "10.0x1", "example.42") as an IPv4 address, or refuses it; either way it
// is no host name.
bool ends_in_a_number(std::string_view host) {
  // One closing dot only marks the name as complete, so "1.2.3." is judged like "1.2.3".
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto dot = host.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (digits_only(last, false)) return true;
  // In "10.0x1" the last label is "0x1", which fails the decimal check and is caught here; a bare
  // "0x" counts as a number too.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return last.size() == 2 || digits_only(last.substr(2), true);
  return false;
}

// "https://" and the host name, or the first rule the origin breaks.
std::expected<std::string, std::string> relay_origin(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  const auto& url = *parsed;
  const auto refused = std::unexpected(std::string(kBadRelay));
  if (to_lower_full(url.scheme()) != "https" || !url.has_authority()) return refused;
  if (url.has_userinfo()) return refused;
  if (url.has_port() && !url.port().empty()) {
    auto port = url.port();
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    if (port != "443") return refused;
  }
  if (!url.encoded_path().empty() && url.encoded_path() != "/") return refused;
  if (url.has_query() || url.has_fragment()) return refused;
  if (url.host_type() != boost::urls::host_type::name) return refused;
  // The host is taken still encoded, since decoding would hide the percent sign the next check
  // looks for.
  const std::string host = to_lower_full(url.encoded_host());
  // A percent-escaped host name would be decoded by a browser first; what it
  // decodes to is not checked here, so it is not taken.
  if (host.find('%') != std::string::npos) return refused;
  if (host.find('.') == std::string::npos || host.ends_with(".local") || host.ends_with(".localhost")) return refused;
  if (ends_in_a_number(host)) return refused;
  return "https://" + host;
}

}  // namespace

bool ascii_word(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a text that ends in a zero byte, which a string_view does not promise, hence
    // the copy of the name.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::expected<std::uint64_t, UiError> notification_expiry_seconds(std::string_view text) {
  const auto time = parse_rfc3339(text);
  // A time before 1970 is refused, because its negative count would become a huge number in the
  // unsigned result. Fractions of a second are dropped.
  if (!time || time->unix_nanos() < 0) return std::unexpected(ui_refusal("invalid notification expiry"));
  return static_cast<std::uint64_t>(time->unix_nanos() / 1'000'000'000);
}

std::expected<std::optional<NativePushRelay>, UiError> read_native_push_relay(
    const EnvironmentLookup& environment, const Clock& clock) {
  std::optional<std::string> values[3];
  const std::string_view names[] = {kRelayOriginVariable, kRelayRouteVariable, kRelayUntilVariable};
  for (std::size_t i = 0; i < 3; ++i) {
    values[i] = environment(names[i]);
    // One variable that is absent or not valid UTF-8 ends the reading as "no relay", even when the
    // other two are set.
    if (!values[i] || !utf8::is_valid(*values[i])) return std::nullopt;
  }
  auto origin = relay_origin(*values[0]);
  if (!origin) return std::unexpected(ui_refusal(std::move(origin.error())));
  const std::string& route = *values[1];
  if (route.size() > 200 || !ascii_word(route)) return std::unexpected(ui_refusal("invalid notification route"));
  auto until_parsed = notification_expiry_seconds(*values[2]);
  if (!until_parsed) return std::unexpected(std::move(until_parsed).error());
  const std::uint64_t until = *until_parsed;
  const std::uint64_t now = clock.unix_ms() / 1000;
  // The first test also guards the subtraction, which would wrap around if `until` lay before
  // `now`. An expiry equal to now is refused; one exactly kRelayLongestPilot ahead is accepted.
  if (until <= now || until - now > kRelayLongestPilot)
    return std::unexpected(ui_refusal("notification pilot expiry is out of range"));
  return NativePushRelay{std::move(*origin), route, until};
}

std::optional<NativePushRelay> native_push_relay_at_opening(const EnvironmentLookup& environment,
                                                            const Clock& clock) {
  auto relay = read_native_push_relay(environment, clock);
  // This covers both a relay that was read and none being set, so an unset relay causes no
  // warning.
  if (relay) return *relay;
  // Without this a mistyped variable would silently leave the phones with
  // no notices.
  log::warn("native_push", "the native-push relay setting is refused; notices go out without a relay",
            {{"reason", relay.error().full_text()}});
  return std::nullopt;
}

}  // namespace qiv::ui
