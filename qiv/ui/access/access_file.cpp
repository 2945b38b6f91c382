/*
 * Keeps access credentials in one JSON file: tokens, one-time links and pairing codes, spent
 * assertions and recent wrong codes, with owner and external-client entries in separate lists.
 * Secrets are stored as SHA-256 digests, and the plain text goes just to the caller. The
 * `AccessFile` methods that modify the file run through `change`, which locks, reads, prunes,
 * applies a lambda and saves; lookups read without the lock and test expiry themselves. Redeeming
 * a link or code swaps it for an expiring token. Wrong codes are also counted in memory, and
 * enough of them within a window void the outstanding codes.
 */
#include "qiv/ui/access/access_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>

#include "qiv/core/clock.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/uuid.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/ui/limits.hpp"

template <>
struct qiv::rec::EnumForm<qiv::ui::CredentialScope> {
  static constexpr std::string_view names[] = {"owner", "external_client"};
};

template <>
struct qiv::rec::Form<qiv::ui::TokenRecord> {
  using T = qiv::ui::TokenRecord;
  static constexpr std::string_view name = "TokenRecord";
  // `installation_id` is set by redeem_pairing_assertion, which uses it to find the earlier token
  // that a new one replaces.
  static constexpr auto fields = Table{
      required("name", &T::name), required("created_ms", &T::created_ms),
      optional("expires_ms", &T::expires_ms, omit_none), defaulted("scope", &T::scope, omit_when_default),
      optional("installation_id", &T::installation_id, omit_none), required("sha256", &T::sha256),
      defaulted("browser", &T::browser, omit_false), defaulted("computer", &T::computer, omit_false)};
};

template <>
struct qiv::rec::Form<qiv::ui::Link> {
  using T = qiv::ui::Link;
  static constexpr std::string_view name = "Link";
  // `expires_ms` is the moment the link itself dies, `session_ms` a duration counted from
  // redemption, and `until_ms` a fixed moment that caps the resulting token. `scope`, `browser`
  // and `computer` are copied to that token. The key `short` maps to short_code, which tells typed
  // codes from long link secrets.
  static constexpr auto fields = Table{
      required("name", &T::name),           required("sha256", &T::sha256),
      required("expires_ms", &T::expires_ms), required("session_ms", &T::session_ms),
      defaulted("short", &T::short_code, omit_false), optional("until_ms", &T::until_ms, omit_none),
      defaulted("scope", &T::scope, omit_when_default), defaulted("browser", &T::browser, omit_false),
      defaulted("computer", &T::computer, omit_false)};
};

template <>
struct qiv::rec::Form<qiv::ui::ConsumedPairingAssertion> {
  using T = qiv::ui::ConsumedPairingAssertion;
  static constexpr std::string_view name = "ConsumedPairingAssertion";
  // A spent assertion is remembered until its own expiry, so that presenting it again is
  // recognised.
  static constexpr auto fields = Table{required("sha256", &T::sha256), required("expires_ms", &T::expires_ms)};
};

template <>
struct qiv::rec::Form<qiv::ui::AccessState> {
  using T = qiv::ui::AccessState;
  static constexpr std::string_view name = "AccessState";
  static constexpr auto fields = Table{
      defaulted("tokens", &T::tokens, always),         defaulted("client_tokens", &T::client_tokens, omit_empty),
      defaulted("links", &T::links, omit_empty),       defaulted("client_links", &T::client_links, omit_empty),
      defaulted("pair_misses", &T::pair_misses, omit_empty),
      defaulted("pairing_assertions", &T::pairing_assertions, omit_empty)};
};

namespace qiv::ui {
namespace fs = std::filesystem;
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

AccessError invalid(std::string text) { return AccessError(AccessErrorKind::invalid, std::move(text)); }
AccessError write_failure(const FileError& e) { return AccessError(AccessErrorKind::write, e.full_text()); }

// Compares with the room left above `a`, because `a + b` itself could wrap. With a = kMaxU64 - 5
// and b = 10, 10 > 5 gives kMaxU64, where the plain sum would wrap to 4 and count as long expired.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }
// A negative duration becomes 0, since a plain cast would turn it into a huge lifetime. A link
// made with lifetime 0 expires at its creation time, so the next prune drops it.
std::uint64_t ms_of(std::chrono::milliseconds d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// Moves the external-client entries of the owner lists to the end of the
// client lists, keeping every list's order.
template <typename Entry>
void move_client_entries(std::vector<Entry>& owner, std::vector<Entry>& client) {
  // stable_partition puts the entries to keep first and returns the start of the rest. Those are
  // moved out before the erase, which then removes just the moved-from shells.
  auto keep = std::stable_partition(owner.begin(), owner.end(),
                                    [](const Entry& e) { return e.scope != CredentialScope::external_client; });
  client.insert(client.end(), std::make_move_iterator(keep), std::make_move_iterator(owner.end()));
  owner.erase(keep, owner.end());
}

// If the clock stepped back and `at` lies in the future, the age counts as 0 instead of wrapping
// to a huge number.
bool miss_gone(std::uint64_t at, std::uint64_t now) { return (now > at ? now - at : 0) >= kPairingMissWindowMs; }

// The expiry moment is exclusive: an entry with expires_ms 5000 is live at 4999 and gone at 5000.
// lookup and live_entries use the same boundary, so a token ends at the same instant whether or
// not a prune has run.
void prune(AccessState& s, std::uint64_t now) {
  auto token_gone = [now](const TokenRecord& t) { return t.expires_ms && now >= *t.expires_ms; };
  std::erase_if(s.tokens, token_gone);
  std::erase_if(s.client_tokens, token_gone);
  auto link_gone = [now](const Link& l) { return now >= l.expires_ms; };
  std::erase_if(s.links, link_gone);
  std::erase_if(s.client_links, link_gone);
  std::erase_if(s.pair_misses, [now](std::uint64_t at) { return miss_gone(at, now); });
  std::erase_if(s.pairing_assertions, [now](const ConsumedPairingAssertion& a) { return now >= a.expires_ms; });
}

std::string hex_without_hyphens(std::string uuid) {
  std::erase(uuid, '-');
  return uuid;
}

// The kind's prefix and two fresh version-4 UUIDs as 64 hex digits.
std::string make_secret(std::string_view prefix) {
  return std::string(prefix) + hex_without_hyphens(new_uuid_v4()) + hex_without_hyphens(new_uuid_v4());
}

constexpr std::string_view kTokenPrefix = "qiv_";
constexpr std::string_view kDeviceTokenPrefix = "qivs_";
constexpr std::string_view kLinkPrefix = "qivl_";

// Takes the first 8 bytes of a fresh UUID and maps each to one character by its low five bits, so
// kPairingAlphabet needs at least 32 entries. Byte 0x2b, for example, gives 0x2b & 0x1f = 11, the
// character at index 11.
std::string make_code() {
  const std::string hex = hex_without_hyphens(new_uuid_v4());
  std::string code;
  for (std::size_t i = 0; i < 8; ++i) {
    const auto byte = static_cast<unsigned>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    code += kPairingAlphabet[byte & 0x1f];
  }
  return code;
}

bool has_name(const AccessState& s, std::string_view name) {
  auto same = [name](const TokenRecord& t) { return t.name == name; };
  return std::ranges::any_of(s.tokens, same) || std::ranges::any_of(s.client_tokens, same);
}

// The label with "›" replaced by "-", trimmed, cut to `max_chars` characters,
// "device" when nothing is left.
std::string device_label(std::string_view label, std::size_t max_chars) {
  std::string replaced;
  for (std::size_t i = 0; i < label.size();) {
    // This character is three bytes long in UTF-8, hence the step of 3.
    if (label.substr(i).starts_with("\u203a")) {
      replaced += '-';
      i += 3;
    } else {
      replaced += label[i++];
    }
  }
  const std::string_view trimmed = trim_unicode_whitespace(replaced);
  std::string out;
  std::size_t chars = 0;
  // `chars` counts characters while `i` counts bytes, so the cut does not split well-formed UTF-8:
  // lead byte 0xe2, for example, means three bytes. A stray continuation byte counts as one
  // character, and substr clamps a sequence that runs past the end.
  for (std::size_t i = 0; i < trimmed.size() && chars < max_chars; ++chars) {
    std::size_t len = 1;
    const auto lead = static_cast<unsigned char>(trimmed[i]);
    if (lead >= 0xf0) len = 4;
    else if (lead >= 0xe0) len = 3;
    else if (lead >= 0xc0) len = 2;
    out.append(trimmed.substr(i, len));
    i += len;
  }
  return out.empty() ? "device" : out;
}

// The base name, or the base followed by " 2", " 3", ... when taken.
std::string free_name(const AccessState& s, const std::string& base) {
  // Callers run inside `change`, so the name found stays free until the token is saved.
  if (!has_name(s, base)) return base;
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{} {}", base, n);
    if (!has_name(s, candidate)) return candidate;
  }
}

}  // namespace

// Saved entries are matched by this digest; with another function, existing tokens and links would
// no longer be found.
std::string access_digest(std::string_view secret) { return sha256_hex(secret); }

// Folds the differences of all bytes into `acc` instead of stopping at the first, so the time
// taken does not tell how many leading characters match. Only unequal lengths return early.
bool digest_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

std::expected<AccessState, AccessError> access_file_read(const fs::path& path) {
  auto text = read_owned_file(path, kAccessFileMaxBytes);
  // A missing file, or a read that yields no text, counts as an empty state, so the first change
  // can create the file. Other failures must stay errors, or `change` would save a nearly empty
  // state over credentials it could not read.
  if (!text) {
    if (text.error().kind == FileErrorKind::not_found) return AccessState{};
    return std::unexpected(AccessError(AccessErrorKind::read, text.error().full_text()));
  }
  if (!*text) return AccessState{};
  if (!utf8::is_valid(**text)) {
    return std::unexpected(AccessError(AccessErrorKind::read,
                                       fmt::format("reading {}: stream did not contain valid UTF-8", path.string())));
  }
  auto state = rec::read_text<AccessState>(**text);
  if (!state) return std::unexpected(AccessError(AccessErrorKind::read, std::move(state.error().message)));
  // External-client entries may stand in the owner lists on disk. Once they are separated here,
  // the redeem methods can choose a list by kind without checking each entry's scope, and the next
  // save writes the lists separated.
  move_client_entries(state->tokens, state->client_tokens);
  move_client_entries(state->links, state->client_links);
  return std::move(*state);
}

std::string access_file_text(const AccessState& state) {
  std::string text = print_json_pretty(rec::write_value(state));
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// Takes no lock itself. `change` calls it with the file lock held; a direct call could overwrite a
// concurrent change.
std::expected<void, AccessError> access_file_write(const fs::path& path, const AccessState& state) {
  if (path.has_parent_path()) {
    if (auto made = make_private_folder(path.parent_path()); !made) return std::unexpected(write_failure(made.error()));
  }
  if (auto written = write_file_whole(path, access_file_text(state)); !written) {
    return std::unexpected(write_failure(written.error()));
  }
  return {};
}

// `times` stays in ascending order, and `mutex` guards it against concurrent calls. It sits behind
// a pointer, so const methods can update it.
struct AccessFile::Misses {
  std::mutex mutex;
  std::vector<std::uint64_t> times;
};

AccessFile::AccessFile(fs::path path, NowMs now_ms, std::chrono::milliseconds lock_wait)
    : path_(std::move(path)), now_ms_(std::move(now_ms)), lock_wait_(lock_wait), misses_(std::make_shared<Misses>()) {}

// Returns whether the misses within the window have reached the limit. The list is not cleared
// then, so further misses inside the window return true as well.
bool AccessFile::count_miss(const std::vector<std::uint64_t>& seen, std::uint64_t now) const {
  std::lock_guard lock(misses_->mutex);
  auto& times = misses_->times;
  // A time read from the file is the same miss as one counted here: of
  // each time, the larger number of the two lists is kept.
  for (const std::uint64_t at : seen) {
    // With `seen` {100, 100} and `times` {100}, the first pass finds 2 > 1 and inserts another
    // 100; the second finds 2 > 2 false. Two misses in one millisecond both count, yet reading the
    // same file again adds nothing.
    if (std::ranges::count(seen, at) > std::ranges::count(times, at)) {
      times.insert(std::ranges::upper_bound(times, at), at);
    }
  }
  // upper_bound keeps the order even if the clock went back; the trim below relies on it to drop
  // the oldest times first.
  times.insert(std::ranges::upper_bound(times, now), now);
  std::erase_if(times, [now](std::uint64_t at) { return miss_gone(at, now); });
  if (times.size() > kPairingMissLimit) times.erase(times.begin(), times.end() - kPairingMissLimit);
  return times.size() == kPairingMissLimit;
}

// Returns a copy, which stays usable after the mutex is released.
std::vector<std::uint64_t> AccessFile::recent_misses() const {
  std::lock_guard lock(misses_->mutex);
  return misses_->times;
}

std::uint64_t AccessFile::now() const { return now_ms_ ? now_ms_() : system_clock()->unix_ms(); }

// The common frame: folder, lock, read, prune, change, save. `apply` gives
// std::expected<R, AccessError>; its error ends the operation unsaved.
template <typename F>
auto AccessFile::change(F&& apply) const -> decltype(apply(std::declval<AccessState&>(), std::uint64_t{})) {
  if (path_.has_parent_path()) {
    if (auto made = make_private_folder(path_.parent_path()); !made) {
      return std::unexpected(write_failure(made.error()));
    }
  }
  // The lock must come before the read and last until after the save. Otherwise two processes
  // could start from the same state, and the later save would lose the other's entries.
  auto lock = FileLock::acquire(lock_path_for(path_), {}, lock_wait_);
  if (!lock) return std::unexpected(write_failure(lock.error()));
  if (after_lock_hook) after_lock_hook();
  AccessState state = QIV_TRY(access_file_read(path_));
  prune(state, now());
  auto result = apply(state, now());
  // An error also leaves the pruned entries on disk, while a success is saved even if `apply`
  // altered nothing.
  if (!result) return result;
  // The save has to succeed before the result is returned, or the caller could receive a secret
  // that the file does not know.
  QIV_TRY(access_file_write(path_, state));
  return result;
}

std::expected<std::string, AccessError> AccessFile::create_token(std::string_view name_in, bool computer) const {
  const std::string name(trim_unicode_whitespace(name_in));
  if (name.empty()) return std::unexpected(invalid("a token needs a name"));
  return change([&](AccessState& s, std::uint64_t now) -> std::expected<std::string, AccessError> {
    // Expired tokens were pruned before this check, so they do not block their name.
    if (has_name(s, name)) {
      return std::unexpected(
          AccessError(AccessErrorKind::exists, fmt::format("a token named `{}` exists; revoke it first", name)));
    }
    std::string secret = make_secret(kTokenPrefix);
    // No expiry is set, so the token lasts until it is revoked.
    s.tokens.push_back({.name = name, .created_ms = now, .sha256 = access_digest(secret), .computer = computer});
    return secret;
  });
}

std::expected<std::string, AccessError> AccessFile::create_link(std::string_view name_in,
                                                                std::chrono::milliseconds lifetime,
                                                                std::chrono::milliseconds session) const {
  const std::string name(trim_unicode_whitespace(name_in));
  if (name.empty()) return std::unexpected(invalid("a link needs a name"));
  return change([&](AccessState& s, std::uint64_t now) -> std::expected<std::string, AccessError> {
    // Only tokens without an expiry block the name. Redeeming a link issues an expiring token
    // under the link's own name, so a new link can be made while an earlier session of that name
    // is still live.
    auto saved = [&](const TokenRecord& t) { return t.name == name && !t.expires_ms; };
    if (std::ranges::any_of(s.tokens, saved) || std::ranges::any_of(s.client_tokens, saved)) {
      return std::unexpected(AccessError(AccessErrorKind::exists,
                                         fmt::format("a saved token is named `{}`; links need another name", name)));
    }
    std::string secret = make_secret(kLinkPrefix);
    s.links.push_back({.name = name,
                       .sha256 = access_digest(secret),
                       .expires_ms = add_sat(now, ms_of(lifetime)),
                       .session_ms = ms_of(session),
                       .browser = true});
    return secret;
  });
}

std::expected<std::string, AccessError> AccessFile::create_pairing_code(std::string_view name_in,
                                                                        std::chrono::milliseconds lifetime,
                                                                        std::chrono::milliseconds session,
                                                                        std::optional<std::uint64_t> until_ms,
                                                                        CredentialScope scope, bool browser,
                                                                        bool computer) const {
  const std::string name(trim_unicode_whitespace(name_in));
  if (name.empty()) return std::unexpected(invalid("a device needs a name"));
  return change([&](AccessState& s, std::uint64_t now) -> std::expected<std::string, AccessError> {
    // The name needs no clash check here: redemption appends the device label and lets free_name
    // find an unused one.
    const std::string code = make_code();
    auto& list = scope == CredentialScope::external_client ? s.client_links : s.links;
    // `browser` wins over `computer`: an owner code asked for with both gets browser = true and
    // computer = false. For external_client both become false.
    list.push_back({.name = name,
                    .sha256 = access_digest(code),
                    .expires_ms = add_sat(now, ms_of(lifetime)),
                    .session_ms = ms_of(session),
                    .short_code = true,
                    .until_ms = until_ms,
                    .scope = scope,
                    .browser = browser && scope == CredentialScope::owner,
                    .computer = computer && !browser && scope == CredentialScope::owner});
    // The hyphen is for display. The digest covers the eight bare characters, so redemption strips
    // it before hashing.
    return code.substr(0, 4) + "-" + code.substr(4);
  });
}

// A result without a token means that nothing matched. `other_kind` marks a text that fits the
// other kind of caller; it stays unspent and is not counted as a miss. Errors come from the file
// or the lock.
std::expected<PairingRedemption, AccessError> AccessFile::redeem_pairing_code_told(std::string_view presented,
                                                                                  std::string_view label,
                                                                                  bool client) const {
  const std::string_view trimmed = trim_unicode_whitespace(presented);
  if (trimmed.empty()) return PairingRedemption{};
  std::string normal;
  // `abcd-efgh` and `ABCD EFGH` both become `ABCDEFGH`.
  for (char c : trimmed) {
    if (c == ' ' || c == '-') continue;
    normal += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const bool code_shaped =
      normal.size() == 8 && std::ranges::all_of(normal, [](char c) { return kPairingAlphabet.find(c) != std::string_view::npos; });
  // Text that is not shaped like a code is hashed as trimmed, because link secrets contain
  // lower-case letters and an underscore that must stay as they are.
  const std::string digest = access_digest(code_shaped ? std::string_view(normal) : trimmed);
  auto matches = [&](const Link& l) { return digest_equal(l.sha256, digest) && l.short_code == code_shaped; };
  auto is_code = [](const Link& l) { return l.short_code; };
  using Result = std::expected<PairingRedemption, AccessError>;

  // A look without the lock first: a text that matches nothing changes
  // nothing on disk unless it is the miss that voids the codes there.
  if (auto seen = access_file_read(path_)) {
    const std::uint64_t at = now();
    // Pruning this copy makes an expired code count as unmatched; the copy is not saved.
    prune(*seen, at);
    auto& target = client ? seen->client_links : seen->links;
    const auto& other = client ? seen->links : seen->client_links;
    if (std::ranges::none_of(target, matches)) {
      if (std::ranges::any_of(other, matches)) return PairingRedemption{.other_kind = true};
      // count_miss records the miss as a side effect, so the shape test must come first to keep
      // other texts out of the count.
      if (!code_shaped || !count_miss(seen->pair_misses, at)) return PairingRedemption{};
      if (std::ranges::none_of(seen->links, is_code) && std::ranges::none_of(seen->client_links, is_code)) {
        return PairingRedemption{};
      }
      // The miss was counted above, so this stores recent_misses instead of calling count_miss
      // again. With the times on file, a restarted process can carry on the count. Codes of both
      // kinds are voided, while long links stay.
      return change([&](AccessState& s, std::uint64_t) -> Result {
        std::erase_if(s.links, is_code);
        std::erase_if(s.client_links, is_code);
        s.pair_misses = recent_misses();
        return PairingRedemption{};
      });
    }
  }
  // The file may have changed since the look, so the match is repeated under the lock. Of two
  // callers with the same code, the first erases the link and the second lands in the branch for
  // no match.
  return change([&](AccessState& s, std::uint64_t now) -> Result {
    auto& target = client ? s.client_links : s.links;
    const auto& other = client ? s.links : s.client_links;
    const bool in_other = std::ranges::any_of(other, matches);
    auto found = std::ranges::find_if(target, matches);
    if (found == target.end()) {
      // Redeemed or voided since the look.
      if (code_shaped && !in_other && count_miss(s.pair_misses, now)) {
        std::erase_if(s.links, is_code);
        std::erase_if(s.client_links, is_code);
        s.pair_misses = recent_misses();
      }
      return PairingRedemption{.other_kind = in_other};
    }
    // Copied because the erase invalidates `found`. The erase and the new token go into the same
    // save, which makes the link single-use.
    const Link link = *found;
    target.erase(found);
    const std::uint64_t at = this->now();
    std::uint64_t expiry = add_sat(at, link.session_ms);
    // With at = 1000 and session_ms = 5000 the expiry is 6000; an until_ms of 4000 lowers it to
    // 4000, while 9000 leaves it at 6000.
    if (link.until_ms && *link.until_ms < expiry) expiry = *link.until_ms;
    // A long link's token takes the link's name unchanged, so several tokens can share it.
    std::string name = link.short_code ? free_name(s, link.name + std::string(kNameJoin) + device_label(label, 40))
                                       : link.name;
    std::string secret = make_secret(kDeviceTokenPrefix);
    (client ? s.client_tokens : s.tokens)
        .push_back({.name = name, .created_ms = at, .expires_ms = expiry, .scope = link.scope,
                    .sha256 = access_digest(secret), .browser = link.browser, .computer = link.computer});
    return PairingRedemption{.issued = IssuedToken{
                                 .name = std::move(name), .token = std::move(secret), .expires_ms = expiry, .scope = link.scope}};
  });
}

// Gives an error for unusable input or a file failure, an empty optional for an assertion already
// spent, and a token otherwise. Input is checked before the lock is taken, so a refused call does
// not touch the file.
std::expected<std::optional<IssuedToken>, AccessError> AccessFile::redeem_pairing_assertion(
    std::string_view owner_in, std::string_view label, std::string_view installation_in,
    std::chrono::milliseconds session, std::string_view assertion_in, std::uint64_t expiry_secs) const {
  const std::string_view assertion = trim_unicode_whitespace(assertion_in);
  if (assertion.empty() || assertion.size() > 200) return std::unexpected(invalid("a pairing assertion needs a bounded id"));
  // Converts seconds to milliseconds, so 1700 becomes 1700000; a value whose product would
  // overflow is capped at kMaxU64.
  const std::uint64_t assertion_expiry = expiry_secs > kMaxU64 / 1000 ? kMaxU64 : expiry_secs * 1000;
  if (now() >= assertion_expiry) return std::unexpected(invalid("a pairing assertion must still be live"));
  const std::string owner(trim_unicode_whitespace(owner_in));
  if (owner.empty()) return std::unexpected(invalid("an external client needs an owner name"));
  const std::string installation(trim_unicode_whitespace(installation_in));
  if (installation.empty() || installation.size() > 200) {
    return std::unexpected(invalid("an external client needs a bounded installation id"));
  }
  const std::string digest = access_digest(assertion);
  using Result = std::expected<std::optional<IssuedToken>, AccessError>;
  return change([&](AccessState& s, std::uint64_t now) -> Result {
    if (std::ranges::any_of(s.pairing_assertions,
                            [&](const ConsumedPairingAssertion& a) { return digest_equal(a.sha256, digest); })) {
      return std::nullopt;
    }
    // Recorded in the same save as the token, and kept until the assertion's expiry, from which
    // moment the check above turns new calls away.
    s.pairing_assertions.push_back({.sha256 = digest, .expires_ms = assertion_expiry});
    const std::string dev = device_label(label, 80);
    // Must run before free_name: with the old token of this installation gone, the same device
    // gets its former name back instead of one ending in " 2".
    std::erase_if(s.client_tokens, [&](const TokenRecord& t) { return t.installation_id == installation; });
    std::string name = free_name(s, owner + std::string(kNameJoin) + dev);
    std::string secret = make_secret(kDeviceTokenPrefix);
    const std::uint64_t expiry = add_sat(now, ms_of(session));
    s.client_tokens.push_back({.name = name, .created_ms = now, .expires_ms = expiry,
                               .scope = CredentialScope::external_client, .installation_id = installation,
                               .sha256 = access_digest(secret)});
    return IssuedToken{.name = std::move(name), .token = std::move(secret), .expires_ms = expiry,
                       .scope = CredentialScope::external_client};
  });
}

std::expected<bool, AccessError> AccessFile::revoke_secret(std::string_view secret) const {
  if (secret.empty()) return false;
  const std::string digest = access_digest(secret);
  return change([&](AccessState& s, std::uint64_t) -> std::expected<bool, AccessError> {
    auto same = [&](const TokenRecord& t) { return digest_equal(t.sha256, digest); };
    // Both lists are always searched, since `+` evaluates both calls where `||` could skip the
    // second.
    return (std::erase_if(s.tokens, same) + std::erase_if(s.client_tokens, same)) > 0;
  });
}

std::expected<bool, AccessError> AccessFile::revoke_name(std::string_view name) const {
  const std::string prefix = std::string(name) + std::string(kNameJoin);
  return change([&](AccessState& s, std::uint64_t) -> std::expected<bool, AccessError> {
    // The prefix also catches the tokens issued to devices under this name, including those that
    // free_name numbered at the end. Unspent links go too, or they could still be redeemed after
    // the revocation.
    auto named = [&](const auto& e) { return e.name == name || e.name.starts_with(prefix); };
    const std::size_t removed = std::erase_if(s.tokens, named) + std::erase_if(s.client_tokens, named) +
                                std::erase_if(s.links, named) + std::erase_if(s.client_links, named);
    return removed > 0;
  });
}

// Works without lock or prune, so expired tokens may still be in the file and are tested here. A
// file that cannot be read gives the same empty answer as an unknown secret.
std::optional<TokenInfo> AccessFile::lookup(std::string_view secret) const {
  if (secret.empty()) return std::nullopt;
  const std::string digest = access_digest(secret);
  const std::uint64_t at = now();
  auto state = access_file_read(path_);
  if (!state) return std::nullopt;
  for (const auto* list : {&state->tokens, &state->client_tokens}) {
    for (const auto& t : *list) {
      if (digest_equal(t.sha256, digest) && (!t.expires_ms || at < *t.expires_ms)) return t.info();
    }
  }
  return std::nullopt;
}

// A live token of another scope looks like an unknown one to the caller.
std::optional<TokenInfo> AccessFile::lookup_scoped(std::string_view secret, CredentialScope scope) const {
  auto found = lookup(secret);
  if (!found || found->scope != scope) return std::nullopt;
  return found;
}

std::optional<std::string> AccessFile::token_name(std::string_view secret) const {
  auto found = lookup(secret);
  if (!found) return std::nullopt;
  return std::move(found->name);
}

// Unlike lookup, passes a read error on, so that a broken file is not mistaken for an empty list.
std::expected<std::vector<TokenInfo>, AccessError> AccessFile::live_entries() const {
  const std::uint64_t at = now();
  AccessState state = QIV_TRY(access_file_read(path_));
  std::vector<TokenInfo> out;
  for (const auto* list : {&state.tokens, &state.client_tokens}) {
    for (const auto& t : *list) {
      if (!t.expires_ms || at < *t.expires_ms) out.push_back(t.info());
    }
  }
  // Oldest first; with equal creation times the stable sort leaves owner tokens ahead of client
  // tokens.
  std::ranges::stable_sort(out, {}, &TokenInfo::created_ms);
  return out;
}

}  // namespace qiv::ui
