/*
 * Turns the words after `token` into one outcome: text to print, a refusal, or JSON for the local
 * mobile client. token_cli_run picks the form by its first word and the count of words, and a
 * helper for that form does the work through one AccessFile, the only state that outlives a run.
 * Helpers that make something check their input first, in particular the public origin or the
 * client's port, and only then create the code or link, so a refusal at that stage stores nothing.
 */
#include "app/token_command.hpp"

#include <fmt/format.h>
#include <qrencode.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <memory>

#include "qiv/core/json.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/os/shared_library.hpp"
#include "qiv/proc/registry.hpp"
#include "qiv/ui/access/access_file.hpp"

namespace qiv::app {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// What the texts call "10 minutes" and "90 days".
constexpr seconds kPairingCodeWindow{600};
// 90 days of 86,400 seconds: how long a paired device stays signed in, as against the 600 seconds
// its code can be redeemed.
constexpr seconds kPairingGrant{7'776'000};
// The texts in link() say "2 minutes" in words, so they change together with this value.
constexpr seconds kLinkWindow{120};
// 720 minutes are 12 hours and the limit of 10,080 is 7 days; kMinutesRefusal and the usage
// comment repeat these numbers.
constexpr std::uint64_t kLinkMinutesDefault = 720;
constexpr std::uint64_t kLinkMinutesMax = 10'080;
constexpr std::string_view kMinutesRefusal = "MINUTES is 1 to 10080";
constexpr std::chrono::milliseconds kMobileClientConnectLimit{1000};
// The port file holds a few digits; anything far larger is not one.
constexpr std::uint64_t kPortFileMaxBytes = 4096;
// Being even, it fills exactly two text lines above the code, as each line draws two module rows.
constexpr int kQuietZoneModules = 4;
// What an address's fragment holds before a sign-in link: the page reads it.
constexpr std::string_view kLinkFragment = "link=";

TokenCommandOutcome answer(std::string text) { return {.kind = TokenCommandOutcome::Kind::output, .text = std::move(text)}; }
TokenCommandOutcome refusal(std::string text) {
  return {.kind = TokenCommandOutcome::Kind::failure, .text = std::move(text)};
}
// The fixed error word goes into the JSON for a program to read, while the words for a person
// travel apart in `reason`.
TokenCommandOutcome json_refusal(std::string_view error, std::string reason = {}) {
  return {.kind = TokenCommandOutcome::Kind::output_failure,
          .text = print_json(Json{{"error", std::string(error)}}),
          .reason = std::move(reason)};
}

// QIV_PUBLIC_URL: none when unset, not UTF-8 or blank; else the origin or
// the refusal that stops the command before anything is made.
std::optional<PublicOrigin> public_origin_from(const EnvLookup& env) {
  auto raw = env("QIV_PUBLIC_URL");
  // A blank or undecodable value counts as unset, so pairing still works and merely names no
  // address. UTF-8 is checked before the text is trimmed as Unicode.
  if (!raw || !utf8::is_valid(*raw) || trim_unicode_whitespace(*raw).empty()) return std::nullopt;
  return parse_public_origin(*raw);
}

TokenCommandOutcome pair(const ui::AccessFile& access, const std::string& name, const EnvLookup& env) {
  auto origin = public_origin_from(env);
  // Two levels of optional: an empty outer one means the variable is not set, an empty inner one
  // means it was refused. The test stands before create_pairing_code so that no code is left
  // behind by a refused address.
  if (origin && !origin->origin) return refusal(origin->refusal);
  // The code is for a browser ("open the address"): one the person types
  // into another computer gives that computer the page's standing.
  auto code = access.create_pairing_code(name, kPairingCodeWindow, kPairingGrant, std::nullopt,
                                         ui::CredentialScope::owner, /*browser=*/true);
  if (!code) return refusal(code.error().full_text());
  if (!origin) return answer(*code + "\n\nEnter this code within 10 minutes.");
  return answer(*code + "\n\nOpen " + *origin->origin + " on the other device and enter this code within 10 minutes.");
}

// The phone application's pairing redeems only the client links.
std::expected<std::string, ui::AccessError> mobile_code(const ui::AccessFile& access, const std::string& name) {
  return access.create_pairing_code(name, kPairingCodeWindow, kPairingGrant, std::nullopt,
                                    ui::CredentialScope::external_client);
}

TokenCommandOutcome pair_mobile_text(const ui::AccessFile& access, const std::string& name, const EnvLookup& env) {
  auto origin = public_origin_from(env);
  if (origin && !origin->origin) return refusal(origin->refusal);
  auto code = mobile_code(access, name);
  if (!code) return refusal(code.error().full_text());
  if (!origin) {
    return answer(*code +
                  "\n\nEnter this code in QIV mobile within 10 minutes.\n"
                  "Set QIV_PUBLIC_URL to the address to have it printed here with a QR code.");
  }
  const std::string& at = *origin->origin;
  const std::string qr = qr_code_text("qiv-pair-v1\n" + at + "\n" + *code);
  return answer(qr + "\n\nScan this QR code with QIV for iPhone.\n\nOpen " + at + " on another device and type:\n\n    " +
                *code + "\n\nThe code works for 10 minutes.");
}

TokenCommandOutcome pair_mobile_json(const ui::AccessFile& access, const std::filesystem::path& home,
                                     const std::string& name) {
  // Asked before a code is made, so a client that is not running leaves the access file as it was.
  const auto port = mobile_client_listening(read_mobile_client_port(home));
  if (!port) return json_refusal("not-running");
  auto code = mobile_code(access, name);
  if (!code) return json_refusal("fail", code.error().full_text());
  std::string bare = *code;
  // The client gets the eight characters alone, "ABCDEFGH" for "ABCD-EFGH"; redeeming accepts that
  // form too.
  std::erase(bare, '-');
  return answer(print_json(Json{{"code", bare}, {"port", *port}}));
}

TokenCommandOutcome list(const ui::AccessFile& access) {
  auto entries = access.live_entries();
  if (!entries) return refusal(entries.error().full_text());
  if (entries->empty()) return answer("no tokens in " + access.path().string());
  std::string names;
  for (const auto& entry : *entries) {
    // The break goes before every name but the first, so the text ends without one.
    if (!names.empty()) names += '\n';
    names += entry.name;
  }
  return answer(std::move(names));
}

TokenCommandOutcome link(const ui::AccessFile& access, const std::string& name, std::optional<std::string_view> word,
                         const EnvLookup& env) {
  std::uint64_t session_minutes = kLinkMinutesDefault;
  if (word) {
    // The whole word must be a decimal number: "+30" reads as 30, while "1.5", " 30" and a number
    // past 64 bits give none. "0" and "10081" are read and then fail the range.
    auto read = parse_u64_plus(*word);
    if (!read || *read < 1 || *read > kLinkMinutesMax) return refusal(std::string(kMinutesRefusal));
    session_minutes = *read;
  }
  auto origin = public_origin_from(env);
  if (origin && !origin->origin) return refusal(origin->refusal);
  auto made = access.create_link(name, kLinkWindow, minutes(session_minutes));
  if (!made) return refusal(made.error().full_text());
  if (!origin) return answer(*made + "\n\nEnter this link where the page asks for a code or link within 2 minutes.");
  // In the fragment the link never reaches a server's log or another
  // site's Referer; the page takes it from there.
  return answer(*origin->origin + "/#" + std::string(kLinkFragment) + *made +
                "\n\nOpen this link in a browser within 2 minutes.");
}

}  // namespace

// The address is parsed only to judge it; what comes back is cut from the person's own text. A
// text that is no usable URL gets the "complete" message, and a URL with the wrong parts gets the
// longer one.
PublicOrigin parse_public_origin(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  auto not_a_url = [] { return PublicOrigin{std::nullopt, "QIV_PUBLIC_URL must be a complete HTTPS origin"}; };
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed) return not_a_url();
  const auto& url = *parsed;
  if (url.has_port() && !url.port().empty()) {
    auto port = parse_u64_plus(url.port());
    if (!port || *port > 65'535) return not_a_url();
  }
  const bool https = url.scheme_id() == boost::urls::scheme::https;
  const bool no_host = !url.has_authority() || url.encoded_host().empty();
  // An https address without a host is no URL at all, as browsers read it.
  if (https && no_host) return not_a_url();
  const bool credentials = url.has_userinfo() && (!url.encoded_user().empty() || url.has_password());
  // A lone "/" is the root and allowed; "//" is already a path.
  const bool path = !url.encoded_path().empty() && url.encoded_path() != "/";
  if (!https || credentials || no_host || path || url.has_query() || url.has_fragment()) {
    return PublicOrigin{std::nullopt,
                        "QIV_PUBLIC_URL must be an HTTPS origin without credentials, a path, query, or fragment"};
  }
  // Taken from the trimmed text, so capitals and an explicit ":443" stay as typed. Path, query and
  // fragment have been ruled out, which leaves at most one slash to drop; link() relies on that
  // when it appends "/#".
  std::string_view origin = trimmed;
  while (origin.ends_with('/')) origin.remove_suffix(1);
  return PublicOrigin{std::string(origin), {}};
}

std::optional<std::uint16_t> read_mobile_client_port(const std::filesystem::path& home) {
  auto text = read_owned_file(home / "mobile-client-port", kPortFileMaxBytes);
  // A read that failed and a file that is not there both end as no port.
  if (!text || !*text) return std::nullopt;
  auto port = parse_u64_plus(trim_unicode_whitespace(**text));
  // Checked before the cast, which would otherwise turn 70000 into port 4464.
  if (!port || *port > 65'535) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

std::optional<std::uint16_t> mobile_client_listening(std::optional<std::uint16_t> port) {
  if (!port || !proc::port_answers("127.0.0.1", *port, kMobileClientConnectLimit)) return std::nullopt;
  return port;
}

// libqrencode is opened by the first code drawn, not by every start of the
// program; a drawing it cannot make is none, as for a payload it refuses.
std::string qr_code_text(std::string_view payload) {
  // The three statics are set up once, on the first call, and keep their result: if the library or
  // a function was not found then, later calls return an empty drawing without trying again. The
  // library object has to live as long as the two pointers into it.
  static os::SharedLibrary library("libqrencode.so.4");
  static auto* const encode = library.function<decltype(::QRcode_encodeString)>("QRcode_encodeString");
  static auto* const release = library.function<decltype(::QRcode_free)>("QRcode_free");
  if (!encode || !release) return {};
  const std::string text(payload);
  // Version 0 lets the encoder choose the smallest symbol that holds the text. The result is freed
  // by the library that allocated it, on every return below.
  const std::unique_ptr<QRcode, decltype(&::QRcode_free)> qr(encode(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1),
                                                               release);
  // The encoder stops at a NUL; a payload holding one is not what it drew.
  if (!qr || text.find('\0') != std::string::npos) return {};
  const int modules = qr->width;
  const int side = modules + 2 * kQuietZoneModules;
  // Takes coordinates that include the quiet zone and shifts them to the symbol's own. The bounds
  // are tested before data is indexed, so the margin and the row past the end count as light. Only
  // the lowest bit of a data byte is the module's colour.
  auto dark = [&](int x, int y) {
    x -= kQuietZoneModules;
    y -= kQuietZoneModules;
    return x >= 0 && y >= 0 && x < modules && y < modules && (qr->data[y * modules + x] & 1) != 0;
  };
  std::string out;
  // Two rows per line. A QR symbol's side is odd, so the last line has one row: 21 modules give a
  // side of 29 and 15 lines, and the last one asks for row 29, which dark() answers as light.
  for (int y = 0; y < side; y += 2) {
    if (y > 0) out += '\n';
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y);
      const bool bottom = dark(x, y + 1);
      out += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
  }
  return out;
}

// Each form requires its exact count of words, and whatever matches none falls through to the
// usage at the end. Words are compared as typed, so "List" is not "list".
TokenCommandOutcome token_cli_run(const std::filesystem::path& home, const std::vector<std::string>& args,
                                  const EnvLookup& env) {
  const ui::AccessFile access(home / "access.json");
  const std::size_t n = args.size();
  const std::string_view word = n > 0 ? std::string_view(args[0]) : std::string_view();
  if ((word == "--help" || word == "-h") && n == 1) return answer(std::string(kTokenUsage));
  if (word == "list" && n == 1) return list(access);
  if (word == "create" && n == 2) {
    // Unset and empty both mean a script's token. Any other value than the one known is refused
    // before a token is made, so a misspelt one cannot quietly yield the wrong kind.
    const auto made_for = env(kTokenForVariable);
    const bool computer = made_for && *made_for == kTokenForComputer;
    if (made_for && !made_for->empty() && !computer) {
      return refusal(fmt::format("{} is `{}` or unset", kTokenForVariable, kTokenForComputer));
    }
    auto made = access.create_token(args[1], computer);
    if (!made) return refusal(made.error().full_text());
    return answer(*made + "\n\nThe token for `" + args[1] + "`. It is not shown again. Revoke it with: qiv-desktop token revoke " +
                  args[1]);
  }
  if (word == "revoke" && n == 2) {
    auto removed = access.revoke_name(args[1]);
    if (!removed) return refusal(removed.error().full_text());
    // The file was handled without error but held nothing under that name, which the person is
    // told as a failure.
    if (!*removed) return refusal("no token named `" + args[1] + "`");
    return answer("revoked `" + args[1] + "`");
  }
  if (word == "link" && (n == 2 || n == 3)) {
    return link(access, args[1], n == 3 ? std::optional<std::string_view>(args[2]) : std::nullopt, env);
  }
  if (word == "pair" && n <= 2) return pair(access, n == 2 ? args[1] : "server", env);
  // "--json" counts only as the second word. `pair-mobile phone --json` has three words and no
  // branch here, so it ends in the usage rather than pairing a device by a wrong name.
  if (word == "pair-mobile" && n <= 3) {
    if (n == 1) return pair_mobile_text(access, "server", env);
    if (args[1] == "--json") {
      if (n == 2) return pair_mobile_json(access, home, "phone");
      return pair_mobile_json(access, home, args[2]);
    }
    if (n == 2) return pair_mobile_text(access, args[1], env);
  }
  return refusal(std::string(kTokenUsage));
}

}  // namespace qiv::app
