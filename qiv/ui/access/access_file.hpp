// The access store: who may use the local HTTP server.
//
// Everything lives in one file, `access.json` in the home folder: access
// tokens a person creates and names (owner, no expiry), device tokens that
// pairing issues (with an expiry), one-time links and eight-character
// pairing codes that are redeemed for a device token, consumed account
// pairing assertions and the recent failed code attempts. A device token
// redeemed from a code or link made for a browser says so: that is a
// browser's session, which a linked computer's or a script's token is not,
// though both are owner tokens redeemed alike. One redeemed from a code the
// page made for another computer says so too: that computer's link, which
// carries answers its own person gave there. No secret
// is stored: each entry keeps the SHA-256 of its secret, and the secret is
// shown once to whoever made or redeemed it.
//
// The store keeps nothing in memory but the recent pairing-code misses (see
// redeem_pairing_code_told). Looking operations read the file with
// no lock and turn any failure into "nothing". Changing operations take an
// exclusive flock on `access.json.lock`, read, prune expired entries, apply
// the change and replace the file whole (a flushed temporary file renamed
// over it, the folder flushed after), so a reader sees the old or the new
// file and a power loss never leaves it cut. The file and its lock file are
// 0600: the digests of short codes must not be readable by other users.
//
//   AccessFile access(home / "access.json");
//   auto secret = access.create_token("laptop");        // "qiv_" + 64 hex
//   auto info = access.lookup_scoped(*secret, CredentialScope::owner);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/error.hpp"
#include "qiv/core/json.hpp"

namespace qiv::ui {

enum class CredentialScope { owner, external_client };

// What may be shown of a token.
struct TokenInfo {
  std::string name;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> expires_ms{};  // none: never expires
  CredentialScope scope = CredentialScope::owner;
  std::optional<std::string> installation_id{};
  // Issued to a browser by a code or link made for one: the person's own
  // page, which alone starts the app's set-up jobs and speaks as the person.
  bool browser = false;
  // Issued to another computer by a code the page made for one, or made by
  // `token create` for the computer whose set-up over ssh ran it: its link.
  bool computer = false;

  friend bool operator==(const TokenInfo&, const TokenInfo&) = default;
};

struct TokenRecord {
  std::string name;
  std::uint64_t created_ms = 0;
  std::optional<std::uint64_t> expires_ms{};
  CredentialScope scope = CredentialScope::owner;
  std::optional<std::string> installation_id{};
  std::string sha256;
  // Stored only when true. A token of an earlier build has none: it keeps
  // everything else it was given, and a browser signed in with it signs in
  // again to be the page.
  bool browser = false;
  // Stored only when true; a computer linked by an earlier build pairs again
  // to be known as one.
  bool computer = false;

  TokenInfo info() const { return {name, created_ms, expires_ms, scope, installation_id, browser, computer}; }
  friend bool operator==(const TokenRecord&, const TokenRecord&) = default;
};

// A one-time link (short = false) or a pairing code (short = true).
struct Link {
  std::string name;
  std::string sha256;
  std::uint64_t expires_ms = 0;
  std::uint64_t session_ms = 0;
  bool short_code = false;
  std::optional<std::uint64_t> until_ms{};
  CredentialScope scope = CredentialScope::owner;
  // Made for a browser: the token it is redeemed for is marked so.
  bool browser = false;
  // Made for another computer: the same.
  bool computer = false;

  friend bool operator==(const Link&, const Link&) = default;
};

struct ConsumedPairingAssertion {
  std::string sha256;
  std::uint64_t expires_ms = 0;

  friend bool operator==(const ConsumedPairingAssertion&, const ConsumedPairingAssertion&) = default;
};

// The whole file. After a read no external-client entry is in `tokens` or
// `links`: reading moves them to the end of the client lists.
struct AccessState {
  std::vector<TokenRecord> tokens;
  std::vector<TokenRecord> client_tokens;
  std::vector<Link> links;
  std::vector<Link> client_links;
  // The times of the misses that last voided the pairing codes.
  std::vector<std::uint64_t> pair_misses;
  std::vector<ConsumedPairingAssertion> pairing_assertions;

  friend bool operator==(const AccessState&, const AccessState&) = default;
};

// The result of redeeming a code, a link or an assertion.
struct IssuedToken {
  std::string name;
  std::string token;  // the secret, shown once
  std::uint64_t expires_ms = 0;
  CredentialScope scope = CredentialScope::owner;
};

// A pairing code's redemption: the token issued, or none, and then whether
// the text is a live code of the other kind (made for a phone where a
// browser asked, or the other way round), which stays unspent.
struct PairingRedemption {
  std::optional<IssuedToken> issued{};
  bool other_kind = false;
};

enum class AccessErrorKind {
  invalid,  // an argument was refused before any file was touched
  exists,   // a name clash found after reading
  read,     // the file could not be read or parsed
  write,    // the folder, the lock file or the save failed
};
using AccessError = Error<AccessErrorKind>;

// The file: a missing file is the empty state; any other failure is
// "reading {path}: {reason}" or the JSON reader's own message.
[[nodiscard]] std::expected<AccessState, AccessError> access_file_read(const std::filesystem::path& path);
// Two-space pretty JSON with no line break after the final "}".
std::string access_file_text(const AccessState& state);
// Replaces the file whole (0600). The caller holds the store's lock.
[[nodiscard]] std::expected<void, AccessError> access_file_write(const std::filesystem::path& path,
                                                                 const AccessState& state);

// Lower-case hex SHA-256 of the text.
std::string access_digest(std::string_view secret);
// Equal length and equal bytes, looking at every byte whatever it finds.
bool digest_equal(std::string_view a, std::string_view b);

// Eight characters of this alphabet make a pairing code.
inline constexpr std::string_view kPairingAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// Joins a device token's base name and its device label.
inline constexpr std::string_view kNameJoin = " \u203a ";

class AccessFile {
 public:
  using NowMs = std::function<std::uint64_t()>;

  // `now_ms` defaults to the system clock (0 before the epoch). The lock is
  // waited for up to `lock_wait`; the text asks for no time-out, and a day
  // is as good as none for a lock that is held for milliseconds.
  explicit AccessFile(std::filesystem::path path, NowMs now_ms = {},
                      std::chrono::milliseconds lock_wait = std::chrono::hours(24));

  const std::filesystem::path& path() const { return path_; }

  // Changing operations. A link is opened in a browser: it is made for one.
  // `computer`: the link of the computer whose set-up over ssh makes it
  // here, known as that computer's link as one paired by a code made for
  // another computer is; a token a person makes for a script is not.
  [[nodiscard]] std::expected<std::string, AccessError> create_token(std::string_view name,
                                                                     bool computer = false) const;
  [[nodiscard]] std::expected<std::string, AccessError> create_link(std::string_view name,
                                                                    std::chrono::milliseconds lifetime,
                                                                    std::chrono::milliseconds session) const;
  // The code as shown, "ABCD-EFGH". `browser`: an owner code made for a
  // browser, not for another computer or a script; `computer`: one made for
  // another computer's link, not for a browser or a script (a code is for
  // one of them: `browser` wins).
  [[nodiscard]] std::expected<std::string, AccessError> create_pairing_code(std::string_view name,
                                                                            std::chrono::milliseconds lifetime,
                                                                            std::chrono::milliseconds session,
                                                                            std::optional<std::uint64_t> until_ms,
                                                                            CredentialScope scope,
                                                                            bool browser = false,
                                                                            bool computer = false) const;
  // Redeems from `client_links` (client) or `links`; nothing when no live
  // link matches. A code-shaped text that matches nothing in either list is
  // a miss, whoever sends it: the fifth miss within ten minutes voids every
  // pairing code of both lists, and each further one within the window
  // voids those made since. The misses are counted in memory, shared by
  // every copy of this handle, so a flood of wrong codes rewrites the file
  // only when there are codes to void; a failed redemption otherwise
  // writes nothing. A code of the other kind is told from one that is no
  // more.
  [[nodiscard]] std::expected<PairingRedemption, AccessError> redeem_pairing_code_told(
      std::string_view presented, std::string_view device_label, bool client) const;
  [[nodiscard]] std::expected<std::optional<IssuedToken>, AccessError> redeem_pairing_assertion(
      std::string_view owner_name, std::string_view device_label, std::string_view installation_id,
      std::chrono::milliseconds session, std::string_view assertion_id, std::uint64_t assertion_expiry_secs) const;
  // True when a token or client token with this secret was removed.
  [[nodiscard]] std::expected<bool, AccessError> revoke_secret(std::string_view secret) const;
  // Removes every entry named `name` or "name › ..." from the four lists.
  [[nodiscard]] std::expected<bool, AccessError> revoke_name(std::string_view name) const;

  // Looking operations: no lock, and any failure finds nothing.
  std::optional<TokenInfo> lookup(std::string_view secret) const;
  std::optional<TokenInfo> lookup_scoped(std::string_view secret, CredentialScope scope) const;
  std::optional<std::string> token_name(std::string_view secret) const;
  // The live tokens of both lists by creation time (stable); read errors are
  // returned.
  [[nodiscard]] std::expected<std::vector<TokenInfo>, AccessError> live_entries() const;

  // Runs between taking the lock and reading, for tests of the lock.
  std::function<void()> after_lock_hook;

 private:
  template <typename F>
  auto change(F&& apply) const -> decltype(apply(std::declval<AccessState&>(), std::uint64_t{}));
  std::uint64_t now() const;

  struct Misses;
  // The recent misses, oldest first, at most kPairingMissLimit. `seen` are
  // the times read from the file, which a restarted program goes on from.
  // True when they reach the limit.
  bool count_miss(const std::vector<std::uint64_t>& seen, std::uint64_t now) const;
  std::vector<std::uint64_t> recent_misses() const;

  std::filesystem::path path_;
  NowMs now_ms_;
  std::chrono::milliseconds lock_wait_;
  std::shared_ptr<Misses> misses_;
};

}  // namespace qiv::ui
