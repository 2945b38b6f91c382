// The safety state's records: what may still need the person's attention
// after computer use typed or sent a message.
//
//   Hazard      {kind, app, window_identifier, conversation_identifier,
//               composer_identifier, recipient_mac, created_at, effect_id}:
//               effect_id is written as null when absent and may be left out
//               when read; every other member is required.
//   HazardFile  {version, hazard}: the safety file's one object; a missing or
//               null hazard is none. Both also read from the array of their
//               values in member order.
//   HazardStatus {kind, app}: the page's view of a hazard.
//
// The recipient is kept only as a keyed MAC, never as its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv::computer {

// "draft_present": a staged draft may still sit in the composer.
// "submitted_unconfirmed": the submission began and no new outgoing message
// was proven.
enum class HazardKind { draft_present, submitted_unconfirmed };

struct HazardStatus {
  HazardKind kind = HazardKind::draft_present;
  std::string app;

  Json write_json() const;
  friend bool operator==(const HazardStatus&, const HazardStatus&) = default;
};

struct Hazard {
  HazardKind kind = HazardKind::draft_present;
  std::string app;
  std::string window_identifier;
  std::string conversation_identifier;
  std::string composer_identifier;
  std::string recipient_mac;
  std::uint64_t created_at = 0;  // whole seconds since the Unix epoch
  std::optional<std::string> effect_id{};

  HazardStatus status() const { return HazardStatus{kind, app}; }
  friend bool operator==(const Hazard&, const Hazard&) = default;
};

inline constexpr std::uint32_t kHazardFileVersion = 1;

struct HazardFile {
  std::uint32_t version = kHazardFileVersion;
  std::optional<Hazard> hazard{};
  friend bool operator==(const HazardFile&, const HazardFile&) = default;
};

}  // namespace qiv::computer

template <>
struct qiv::rec::EnumForm<qiv::computer::HazardKind> {
  static constexpr std::string_view names[] = {"draft_present", "submitted_unconfirmed"};
};

template <>
struct qiv::rec::Form<qiv::computer::Hazard> {
  static constexpr std::string_view name = "Hazard";
  static constexpr auto fields =
      Table{required("kind", &qiv::computer::Hazard::kind), required("app", &qiv::computer::Hazard::app),
            required("window_identifier", &qiv::computer::Hazard::window_identifier),
            required("conversation_identifier", &qiv::computer::Hazard::conversation_identifier),
            required("composer_identifier", &qiv::computer::Hazard::composer_identifier),
            required("recipient_mac", &qiv::computer::Hazard::recipient_mac),
            required("created_at", &qiv::computer::Hazard::created_at),
            defaulted("effect_id", &qiv::computer::Hazard::effect_id, always)};
};

template <>
struct qiv::rec::Form<qiv::computer::HazardFile> {
  static constexpr std::string_view name = "HazardFile";
  static constexpr auto fields = Table{required("version", &qiv::computer::HazardFile::version),
                                       defaulted("hazard", &qiv::computer::HazardFile::hazard, always)};
};

QIV_RECORD_OUT_OF_LINE(qiv::computer::Hazard);
QIV_RECORD_OUT_OF_LINE(qiv::computer::HazardFile);
