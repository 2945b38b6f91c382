// The connections module's limits, in one table: each name, its value and
// why it is what it is. A refusal that states a limit builds its words from
// the constant here, so the text and the check cannot drift apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qiv::connect {

// ---- Signing in ----

// How long a browser sign-in may take, how long the redirect's request may
// take to arrive and how much of it is read, and the connections the
// redirect listener holds open at once.
inline constexpr std::chrono::seconds kSignInTimeout{300};
inline constexpr std::chrono::seconds kRedirectReadLimit{2};
inline constexpr std::size_t kRedirectReadBytes = 8192;
inline constexpr std::size_t kRedirectOpenConnections = 16;
// How long one request to a token endpoint may take; a token with this
// little time left is renewed rather than used.
inline constexpr std::chrono::seconds kOAuthRequestLimit{30};
inline constexpr std::chrono::seconds kTokenFreshMargin{60};
// What a sign-in program may print, and a status check: past it the
// attempt fails rather than hold more.
inline constexpr std::size_t kSignInOutputBytes = 65'536;
inline constexpr std::size_t kStatusOutputBytes = 65'536;
// An address, a query value and a device code read out of that output.
inline constexpr std::size_t kSignInAddressBytes = 16'384;
inline constexpr std::size_t kSignInQueryValueBytes = 4'096;
inline constexpr std::size_t kDeviceCodeChars = 64;
// A caller's request id and the code a person pastes back, and the
// attempts remembered.
inline constexpr std::size_t kSignInRequestIdBytes = 128;
inline constexpr std::size_t kSignInCodeBytes = 4'096;
inline constexpr std::size_t kSignInAttemptsKept = 32;

// ---- Stored files ----

// The files this module reads whole: a file past its limit is not ours.
inline constexpr std::uint64_t kConnectionsFileMaxBytes = 4 << 20;
inline constexpr std::uint64_t kAccountsFileMaxBytes = 4 << 20;
inline constexpr std::uint64_t kApiKeysFileMaxBytes = 64 * 1024;
// A few short secrets, and the key that seals them.
inline constexpr std::uint64_t kSecretsFileMaxBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kSecretsKeyFileMaxBytes = 4096;
// One OpenCode Go key as it is typed in.
inline constexpr std::size_t kMaxOpenCodeGoKeyBytes = 8192;
// Model accounts that are not removed.
inline constexpr std::size_t kMaxModelAccounts = 32;

// ---- Services ----

// The calendar events one listing shows; the rest are in its evidence.
inline constexpr std::size_t kListedCalendarEvents = 25;

}  // namespace qiv::connect
