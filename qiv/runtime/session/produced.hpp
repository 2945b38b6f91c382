// The artifacts the work of one conversation produced, newest first, each
// with the path under which a paired device fetches it.
//
//   auto results = QIV_TRY(session_produced_results(store, conversation_id));
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::session {

struct ProducedResult {
  std::string id;
  std::string name;
  std::string kind;        // the artifact kind's text
  std::string created_at;  // RFC 3339
  std::string project;     // the label of the conversation's project: its name, or "QIV" when it is gone
  std::string path;        // "/client/v1/chats/<conversation id>/results/<artifact id>"
  std::uint64_t size = 0;  // the artifact's bytes
};

// "/client/v1/chats/<conversation id>/results/<artifact id>": where a paired
// device fetches a conversation's result.
std::string produced_result_path(std::string_view conversation_id, std::string_view artifact_id);

// Whether the artifact holds a file's content from before a change (meta
// "before" true), which is no result of the work.
bool artifact_kept_before_change(const Artifact& artifact);

// The calls of the conversation's turns (work "session:<id>/...") that
// produced artifacts, newest first, at most 50 of them, and in each the
// artifacts in order: each artifact once, only those stored, not taken
// before a change (meta "before" true) and produced by that very call; at
// most 50 results. A conversation that is not stored, or whose record names
// no project, fails with an error without text.
[[nodiscard]] std::expected<std::vector<ProducedResult>, RuntimeError> session_produced_results(
    store::Store& store, std::string_view conversation_id);

}  // namespace qiv::runtime::session
