// The model layer's limits, in one table: each name, its value and why it
// is what it is. A refusal that states a limit builds its words from the
// constant here, so the text and the check cannot drift apart.
//
// Characters are Unicode scalar values; bytes are bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qiv::model::http {

// What a response may hold unless its caller names another cap: a whole
// body, the body of an error answer (read only to quote it), and one line
// of a streamed body.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;      // 64 MiB
inline constexpr std::size_t kDefaultMaxErrorBodyBytes = std::size_t{64} << 10;  // 64 KiB
inline constexpr std::size_t kDefaultMaxLineBytes = std::size_t{4} << 20;        // 4 MiB

}  // namespace qiv::model::http

namespace qiv::model {

// ---- Replies of model services ----

// The largest successful whole reply that is read.
inline constexpr std::size_t kMaxReplyBytes = http::kDefaultMaxBodyBytes;
// One line of a streamed reply.
inline constexpr std::size_t kMaxStreamLineBytes = http::kDefaultMaxLineBytes;
// The most reply text and tool-argument bytes one streamed reply may
// collect (as much as a whole reply may hold).
inline constexpr std::size_t kMaxCollectedBytes = http::kDefaultMaxBodyBytes;
// What a failed reply's message quotes of its body when the service gave
// no message of its own.
inline constexpr std::size_t kFailedReplyMessageChars = 300;
// The largest picture reply body (36 MiB) and "b64_json" text (the Base64
// length of 25 MiB) that are read.
inline constexpr std::size_t kMaxImageReplyBytes = 37'748'736;
inline constexpr std::size_t kMaxImageBase64Chars = 34'952'536;
// What a request to the Anthropic service asks at most of a reply unless a
// setting names another, and the context its models read.
inline constexpr std::uint32_t kAnthropicDefaultMaxTokens = 8192;
inline constexpr std::uint32_t kAnthropicContextWindow = 200000;

// ---- Model lists of the Models view ----

// An endpoint's model list is kept 300 seconds after it was read and 20
// after a failure, so the view does not ask on every look; a longer list
// reads as "models: not a model list".
inline constexpr std::chrono::seconds kEndpointListFresh{300};
inline constexpr std::chrono::seconds kEndpointFailureFresh{20};
inline constexpr std::size_t kEndpointListBytes = std::size_t{4} << 20;
// The OpenCode Go model list: its largest answer, and how long it is kept.
inline constexpr std::size_t kOpenCodeGoListBytes = 1'048'576;
inline constexpr std::chrono::seconds kOpenCodeGoListFresh{300};
// The account rows asked of their command-line tools at once.
inline constexpr std::size_t kAccountRowConcurrency = 4;
// The whole listing of the Codex tool's models, and a command-line tool's
// status check, each under one deadline; what is kept of each output of
// the status check (the rest is read and dropped).
inline constexpr std::chrono::milliseconds kCodexModelsTimeout = std::chrono::seconds(6);
inline constexpr std::chrono::milliseconds kCliStatusTimeout = std::chrono::seconds(20);
inline constexpr std::size_t kCliStatusOutputCap = 64 * 1024;

// ---- The scripted client ----

// How many of the latest requests the mock keeps for tests to read: a demo
// that runs for days must not hold every request it was ever sent.
inline constexpr std::size_t kMockKeptRequests = 64;

}  // namespace qiv::model

namespace qiv::model::reply {

// Limits of a typed schema; past any of them tool arguments travel as JSON
// strings (the legacy schema).
inline constexpr std::uint64_t kMaxSchemaProperties = 5'000;
inline constexpr std::uint64_t kMaxSchemaEnumValues = 1'000;
inline constexpr std::uint64_t kMaxSchemaChars = 120'000;
// A tool's schema nested deeper than this is not made strict there: that
// part of the arguments travels as a JSON string.
inline constexpr std::size_t kMaxObjectDepth = 10;

}  // namespace qiv::model::reply

namespace qiv::model::cli {

// The latest standard error of a child kept to quote when it fails.
inline constexpr std::size_t kStderrTailBytes = 4096;
// How long one turn of a command-line tool, and one one-shot call, may take
// before it is given up.
inline constexpr std::chrono::seconds kTurnReplyLimit{600};
inline constexpr std::chrono::seconds kOneShotLimit{600};

}  // namespace qiv::model::cli
