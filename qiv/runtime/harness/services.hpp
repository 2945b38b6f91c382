// The optional services a turn's meta-tools reach besides the engine and
// the store. Each is an interface the layer that owns the service
// implements; a turn without one answers the model that it is unavailable.
//
//   KnowledgeSource    background knowledge for search_knowledge
//   CapabilitySource   find, propose and acquire capabilities an agent lacks
//                      (the combined source of acquire.hpp)
//   ArtifactSearch     the full-text search of a project's stored artifacts
//   ApprovalClassifier the approval class of a call (default: the action name)
//
// Calls that may wait take a std::stop_token and return promptly once it is
// requested; none of them fails towards the harness: problems come back as
// their text (or as no hits).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/runtime/engine/acquire.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/store/artifact_index.hpp"

namespace qiv::runtime::harness {

struct KnowledgeItem {
  std::string citation;  // "[kb:source]" as the model should cite it
  std::string text;
};

class KnowledgeSource {
 public:
  virtual ~KnowledgeSource() = default;
  virtual std::vector<KnowledgeItem> search(std::string_view query, std::uint64_t limit) const = 0;
};

// artifact_id, name, kind and the index's relevance score.
using store::ArtifactHit;

class ArtifactSearch {
 public:
  virtual ~ArtifactSearch() = default;
  // At most `limit` hits of the project's artifacts, best first; no hits
  // when the index is missing or the search fails.
  virtual std::vector<ArtifactHit> search(std::string_view project, std::string_view query,
                                          std::uint64_t limit) const = 0;
};

using ApprovalClassifier = std::function<std::string(std::string_view action, const Json& input)>;

// The CAN BE ADDED text of a turn: none without a source (acquisition is
// then not enabled) or when its offers text is missing or blank; else the
// text as the source gave it.
std::optional<std::string> can_be_added_text(const CapabilitySource* source);

// The classifier's class of the call, or the action name without one.
std::string approval_class(const ApprovalClassifier& classifier, std::string_view action, const Json& input);

}  // namespace qiv::runtime::harness
