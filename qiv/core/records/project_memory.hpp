// The project memory record: one reviewed correction or fact about a
// project, under a one-line topic, with who gave it, where it stands in its
// review and what it replaced. The store keeps and moves it through its life
// cycle (qiv/store/memory.hpp); the record itself checks nothing.
//
// JSON (compact, keys in this order, every key written):
//   {"id":"…","project":"…","topic":"…","body":"…",
//    "source":{"kind":"person","session":"…"},     or {"kind":"agent","invocation":"…"}
//    "state":{"kind":"pending"},                   active, rejected, forgotten alike;
//                                                  {"kind":"superseded","by":"…"}
//    "replaces":null,"reviewed_by":null,"created_at":"<RFC 3339>","updated_at":"<RFC 3339>"}
// replaces and reviewed_by read as none when missing or null; every other key
// is required. source and state carry their tag under "kind" anywhere in the
// object (other keys ignored) or as an array [tag, field]; a plain string is
// refused. The record's array form holds all ten values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv {

namespace memory_source {
struct Person {
  std::string session;  // the chat in which a person gave it
  friend bool operator==(const Person&, const Person&) = default;
};
struct Agent {
  std::string invocation;  // the recorded call that proposed it
  friend bool operator==(const Agent&, const Agent&) = default;
};
}  // namespace memory_source

struct MemorySource : std::variant<memory_source::Person, memory_source::Agent> {
  using variant::variant;
};

namespace memory_state {
struct Pending {
  friend bool operator==(const Pending&, const Pending&) = default;
};
struct Active {
  friend bool operator==(const Active&, const Active&) = default;
};
struct Rejected {
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Superseded {
  std::string by;  // the memory that replaced this one
  friend bool operator==(const Superseded&, const Superseded&) = default;
};
struct Forgotten {
  friend bool operator==(const Forgotten&, const Forgotten&) = default;
};
}  // namespace memory_state

struct MemoryState : std::variant<memory_state::Pending, memory_state::Active, memory_state::Rejected,
                                  memory_state::Superseded, memory_state::Forgotten> {
  using variant::variant;
  bool is_pending() const { return std::holds_alternative<memory_state::Pending>(*this); }
  bool is_active() const { return std::holds_alternative<memory_state::Active>(*this); }
  // Pending and active memories are live; the others stay stored for the record.
  bool is_live() const { return is_pending() || is_active(); }
};

struct ProjectMemory {
  std::string id;
  std::string project;
  std::string topic;
  std::string body;
  MemorySource source;
  MemoryState state;
  std::optional<std::string> replaces;
  std::optional<std::string> reviewed_by;
  Timestamp created_at;
  Timestamp updated_at;

  friend bool operator==(const ProjectMemory&, const ProjectMemory&) = default;

  // Appends the compact JSON text; fails only on a time that has no RFC 3339
  // form, leaving the sink as it was.
  [[nodiscard]] std::expected<void, rec::WriteError> write_json(std::string& sink) const;
  [[nodiscard]] static std::expected<ProjectMemory, rec::ReadError> read_json(std::string_view text);
};

}  // namespace qiv

template <>
struct qiv::rec::Form<qiv::memory_source::Person> {
  static constexpr std::string_view name = "Person";
  static constexpr auto fields = Table{required("session", &memory_source::Person::session)};
};
template <>
struct qiv::rec::Form<qiv::memory_source::Agent> {
  static constexpr std::string_view name = "Agent";
  static constexpr auto fields = Table{required("invocation", &memory_source::Agent::invocation)};
};
template <>
struct qiv::rec::UnionForm<qiv::MemorySource> {
  static constexpr std::string_view name = "MemorySource";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr auto variants =
      Table{variant<memory_source::Person>("person"), variant<memory_source::Agent>("agent")};
};

template <>
struct qiv::rec::Form<qiv::memory_state::Superseded> {
  static constexpr std::string_view name = "Superseded";
  static constexpr auto fields = Table{required("by", &memory_state::Superseded::by)};
};
template <>
struct qiv::rec::UnionForm<qiv::MemoryState> {
  static constexpr std::string_view name = "MemoryState";
  static constexpr Tagging tagging = internal_tag("kind");
  static constexpr auto variants = Table{
      variant<memory_state::Pending>("pending"), variant<memory_state::Active>("active"),
      variant<memory_state::Rejected>("rejected"), variant<memory_state::Superseded>("superseded"),
      variant<memory_state::Forgotten>("forgotten")};
};

template <>
struct qiv::rec::Form<qiv::ProjectMemory> {
  static constexpr std::string_view name = "ProjectMemory";
  static constexpr auto fields = Table{
      required("id", &ProjectMemory::id),
      required("project", &ProjectMemory::project),
      required("topic", &ProjectMemory::topic),
      required("body", &ProjectMemory::body),
      required("source", &ProjectMemory::source),
      required("state", &ProjectMemory::state),
      optional("replaces", &ProjectMemory::replaces, always),
      optional("reviewed_by", &ProjectMemory::reviewed_by, always),
      required("created_at", &ProjectMemory::created_at),
      required("updated_at", &ProjectMemory::updated_at)};
};
