// The tool modules' limits, in one table: each name, its value and why it
// is what it is. A refusal that states a limit builds its words from the
// constant here, so the text and the check cannot drift apart.
//
// Characters are Unicode scalar values; bytes are bytes.
#pragma once

#include <cstddef>

namespace qiv::tools {

// ---- Diagrams ----

// The most bytes a diagram's source may have: the checker reads it whole,
// and a model that writes more is not drawing one diagram.
inline constexpr std::size_t kDiagramSourceLimit = 65536;
// A diagram's artifact name, made from its title: a short slug the file
// list shows whole.
inline constexpr std::size_t kNameChars = 60;

// ---- MCP servers ----

// One line a server writes: a message is one line, and a server that never
// ends one cannot grow the buffer without end.
inline constexpr std::size_t kMcpMaxLineBytes = 16u * 1024 * 1024;
// What a server's lines may hold in the queue before they are read: past
// it the stream counts as closed.
inline constexpr std::size_t kMcpMaxQueuedBytes = 64u * 1024 * 1024;

}  // namespace qiv::tools

namespace qiv::tools::web {

// ---- The web ----

// The largest answer a search engine's page is read to.
inline constexpr std::size_t kEngineBodyLimit = 4'194'304;
// What of an engine's last result block is read for its link: the page's
// tail after it is markup a result never needs.
inline constexpr std::size_t kLastBlockBytes = 20'000;
// A fetched page: its body is read to this, its text handed to the model
// to this many characters (the rest said to be cut), and its links listed
// to this many.
inline constexpr std::size_t kFetchBodyLimit = 4'194'304;
inline constexpr std::size_t kFetchTextLimit = 200'000;
inline constexpr std::size_t kFetchLinkLimit = 60;

}  // namespace qiv::tools::web
