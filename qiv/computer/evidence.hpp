// Message evidence: what the hosting application's provider proves about one
// window read of a messaging app, and the one staged draft built on it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/computer/back_end.hpp"
#include "qiv/computer/records.hpp"

namespace qiv::computer {

struct MessageEvidence {
  std::optional<Frame> area{};  // a further rectangle no action reads
  std::optional<Frame> composer_frame{};
  std::string window_identifier;
  std::string conversation_identifier;
  std::string recipient;  // as the app shows it
  std::string composer_identifier;
  std::string note;  // a further text no action reads
  std::string composer_text;
  std::vector<std::string> outgoing;  // outgoing messages in view, in no set order
  bool composer_focused = false;
  friend bool operator==(const MessageEvidence&, const MessageEvidence&) = default;
};

// What a proof is asked to find again: the staged conversation and composer.
struct EvidenceExpectation {
  std::string conversation_identifier;
  std::string composer_identifier;
};

// Proves conversations in messaging apps. Answers an error text, nothing
// (the window does not show enough to prove it), or the evidence.
class MessageEvidenceProvider {
 public:
  virtual ~MessageEvidenceProvider() = default;
  [[nodiscard]] virtual std::expected<std::optional<MessageEvidence>, std::string> evidence(
      const Observation& read, std::string_view recipient, std::string_view text,
      const std::optional<EvidenceExpectation>& expected) = 0;
};

// The one message draft computer.send and computer.cancel may act on.
struct StagedDraft {
  MessageEvidence evidence;  // read before the text was placed, then after it was proven
  std::string owner;
  std::string app;  // as the window read reported it
  std::string recipient;
  std::string text;
  std::vector<std::string> outgoing_before;
  std::uint64_t sequence = 0;
  std::uint64_t epoch = 0;
};

// Whether an element is the one an identifier names: its own identifier, or
// else its trimmed role, a colon and its trimmed name.
bool element_matches_identifier(const Element& element, std::string_view identifier);

}  // namespace qiv::computer
