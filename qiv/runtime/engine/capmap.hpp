// The capability map: the two texts that open a turn's system text.
//
// The instructions are the agent's system prompt and a fixed paragraph on
// acting through tools. The capability index lists the capabilities of the
// turn's catalog, each with the actions that serve it now, or a note that
// its actions are present but not ready, or that nothing serves it and how
// to ask for it:
//
//   Capabilities (reason about what information the task needs, then load the actions that serve it):
//   - mail — read and send mail: mail.read, mail.send
//   - maps — look up places: present but unavailable (maps.find); acquire or use another approach
//   - fax — send a fax: NOT AVAILABLE — call propose_capability("fax") to see if it can be acquired
//
// An action serves the capabilities it declares, or (declaring none) those
// the classifier names for it; it is ready unless its namespace's adapter
// reports itself not ok. With an empty catalog the index is the plain tool
// listing (render_capability_index) and no adapter's health is asked.
// Otherwise every adapter's health is asked afresh, one at a time in list
// order, on the caller's thread.
//
//   auto texts = capmap_build(adapters, CapmapSetup{prompt, catalog, classifier}, stop);
//   if (!texts) ... stopped while an adapter's health was being asked
//   std::string system = texts->instructions + "\n\n" + texts->index;
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/records/rules.hpp"
#include "qiv/runtime/engine/adapter.hpp"

namespace qiv::runtime {

inline constexpr std::string_view kActThroughToolsParagraph =
    "Reason from what tools return. Call the actions the task needs, including ones that change things: when one "
    "needs the person's approval, the host asks them before it runs. Never ask for permission in text, and never "
    "say you are read-only; call the action instead.";

// Names the capabilities of an action that declares none.
class CapabilityClassifier {
 public:
  virtual ~CapabilityClassifier() = default;
  virtual std::vector<std::string> capabilities_of(const ActionDescriptor& descriptor) const = 0;
};

// The classifier of the built-in setup: it names nothing.
std::shared_ptr<const CapabilityClassifier> empty_capability_classifier();

struct CapmapSetup {
  std::string_view system_prompt;
  std::span<const CapabilityEntry> catalog;
  const CapabilityClassifier* classifier = nullptr;  // none: names nothing
  // The adapters' descriptors as offered_descriptors gives them, when
  // the caller has them already; none: collected here.
  DescriptorList offered = nullptr;
};

struct CapabilityTexts {
  std::string instructions;
  std::string index;
};

// The system prompt, two line feeds and the paragraph above.
std::string capmap_instructions(std::string_view system_prompt);

// None only when `stop` was requested while the adapters' health was asked.
std::optional<CapabilityTexts> capmap_build(std::span<const std::shared_ptr<ToolAdapter>> adapters,
                                            const CapmapSetup& setup, std::stop_token stop = {});

}  // namespace qiv::runtime
