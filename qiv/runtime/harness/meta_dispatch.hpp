// Answering the model's meta-tool calls inside the turn.
//
// The turn loop sends every tool call whose name passes harness_is_meta_tool
// (meta_tools.hpp) here, one at a time, and gives the reply text to the
// model as that call's result:
//
//   MetaToolInput in;
//   in.engine = engine.get(); in.project = project; in.session_id = setup.session_id;
//   in.changes_allowed = !plan_mode; in.signals = signals; in.approvals = setup.approval_route;
//   in.call = &call; in.loaded_actions = &loaded; in.acquired_adapters = &acquired;
//   in.research = &research_json; in.metrics = &metrics; in.events = &sink;
//   auto reply = dispatch_meta_tool(in, stop);   // std::expected<std::string, RuntimeError>
//
// Every refusal and usage error is a reply text ("error: …", "no action
// named …") so the model can correct itself; only a store failure (writing
// a note or the working state, reading a stored call) fails the dispatch.
//
// The handlers: present (shows the person something beside the
// conversation: a project file, an artifact, evidence, a command typed at
// the terminal's prompt, an http(s) address in the browser; a terminal
// command with a control character, another kind of address, and a path
// that leaves the project are refused, so nothing the model picks can run
// or open without the person's own action); load_action and list_actions;
// record_note and record_state; get_evidence, search_evidence and
// search_knowledge; find_capability, propose_capability and
// acquire_capability (which asks the person first through the turn's
// approvals gate, and appends what the acquisition brought to
// acquired_adapters). A meta-tool the turn did not offer is answered all
// the same.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/runtime_error.hpp"
#include "qiv/core/records/turn.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/runtime/harness/records.hpp"
#include "qiv/runtime/harness/services.hpp"
#include "qiv/runtime/harness/waits.hpp"

namespace qiv::runtime::harness {

struct MetaToolInput {
  const Engine* engine = nullptr;  // descriptor lookups and its store
  std::string project;
  std::string session_id;  // the key of the stored working state
  bool changes_allowed = true;            // false in Plan mode
  bool unasked_acquire_allowed = false;   // acquire without asking unless the source always asks
  std::shared_ptr<Approvals> approvals;   // none: nobody can approve an acquisition
  TurnSignals signals;

  const KnowledgeSource* knowledge = nullptr;
  CapabilitySource* capabilities = nullptr;  // the combined source; none: not enabled
  const ArtifactSearch* artifact_search = nullptr;  // none: search_evidence asks the engine's store
  ApprovalClassifier approval_classifier;

  const Call* call = nullptr;
  std::vector<std::string>* loaded_actions = nullptr;
  std::vector<std::shared_ptr<ToolAdapter>>* acquired_adapters = nullptr;
  Json* research = nullptr;  // the working state in its JSON form (working_state.hpp)
  Metrics* metrics = nullptr;
  const EventSink* events = nullptr;  // none: events are dropped
};

using MetaToolOutcome = std::expected<std::string, RuntimeError>;

[[nodiscard]] MetaToolOutcome dispatch_meta_tool(const MetaToolInput& input, std::stop_token stop = {});

// The action a model meant by a tool name: trimmed; a name without a "."
// has every "__" read as "." (files__read is files.read).
std::string action_name_from_wire(std::string_view name);

}  // namespace qiv::runtime::harness
