// The artifact record: one stored piece of a project's content (a file taken
// in, a result a call produced, something captured from outside), with its
// kind, size and origin. The bytes live in the store's blob folder under the
// artifact's id, which for stored content is the BLAKE3 hex of the bytes.
//
// JSON (compact, keys in this order, none ever left out):
//   {"id":"…","kind":"text","name":"notes.md","size":12,"created_at":"…",
//    "provenance":{"source":"ingested","path":"docs/notes.md"},"meta":null}
// `kind` is a plain name, or {"other":"<text>"} for a kind of its own; on
// reading {"image":null} is image too, while the bare name "other" is refused.
// `provenance` begins with its "source" tag ("ingested" {path}, "produced"
// {invocation}, "captured" {origin, locator}); on reading the tag may stand
// anywhere and unknown keys are ignored. `meta` is any JSON value, null when
// missing, and keeps its object keys in the order read. The array form holds
// six or seven elements (meta may be left off).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/timestamp.hpp"

namespace qiv {

namespace artifact_kind {
struct Text {};
struct Json {};
struct Source {};
struct Image {};
struct Archive {};
struct Binary {};
struct Blob {};
struct Other {
  std::string text;
};
}  // namespace artifact_kind

struct ArtifactKind : std::variant<artifact_kind::Text, artifact_kind::Json, artifact_kind::Source,
                                   artifact_kind::Image, artifact_kind::Archive, artifact_kind::Binary,
                                   artifact_kind::Blob, artifact_kind::Other> {
  using variant::variant;
};

// The text the store keeps in the row's `kind` column: the kind's name, or
// for other(text) the carried text itself.
std::string artifact_kind_text(const ArtifactKind& kind);

namespace provenance {
struct Ingested {
  std::string path;  // where the content was read from
};
struct Produced {
  std::string invocation;  // id of the invocation that made it
};
struct Captured {
  std::string origin;   // the source it was captured from
  std::string locator;  // the place within that source
};
}  // namespace provenance

struct Provenance : std::variant<provenance::Ingested, provenance::Produced, provenance::Captured> {
  using variant::variant;
};

struct Artifact {
  std::string id;
  ArtifactKind kind;
  std::string name;
  std::uint64_t size = 0;
  Timestamp created_at;
  Provenance provenance;
  Json meta;  // free-form data of the producer; null when none

  // A new record made now (UTC) with meta null.
  static Artifact make(std::string id, std::string name, ArtifactKind kind, std::uint64_t size,
                       Provenance provenance);

  // Appends the compact JSON text; fails only on an unwritable created_at,
  // leaving the sink as it was.
  [[nodiscard]] std::expected<void, rec::WriteError> write_json(std::string& sink) const;
  [[nodiscard]] static std::expected<Artifact, rec::ReadError> read_json(std::string_view text);
};

}  // namespace qiv

template <>
struct qiv::rec::UnionForm<qiv::ArtifactKind> {
  static constexpr std::string_view name = "ArtifactKind";
  static constexpr Tagging tagging = external_tag;
  static constexpr auto variants = Table{
      variant<artifact_kind::Text>("text"),       variant<artifact_kind::Json>("json"),
      variant<artifact_kind::Source>("source"),   variant<artifact_kind::Image>("image"),
      variant<artifact_kind::Archive>("archive"), variant<artifact_kind::Binary>("binary"),
      variant<artifact_kind::Blob>("blob"),       newtype("other", &artifact_kind::Other::text)};
};

template <>
struct qiv::rec::Form<qiv::provenance::Ingested> {
  static constexpr std::string_view name = "Ingested";
  static constexpr auto fields = Table{required("path", &provenance::Ingested::path)};
};
template <>
struct qiv::rec::Form<qiv::provenance::Produced> {
  static constexpr std::string_view name = "Produced";
  static constexpr auto fields = Table{required("invocation", &provenance::Produced::invocation)};
};
template <>
struct qiv::rec::Form<qiv::provenance::Captured> {
  static constexpr std::string_view name = "Captured";
  static constexpr auto fields = Table{required("origin", &provenance::Captured::origin),
                                       required("locator", &provenance::Captured::locator)};
};
template <>
struct qiv::rec::UnionForm<qiv::Provenance> {
  static constexpr std::string_view name = "Provenance";
  static constexpr Tagging tagging = internal_tag("source");
  static constexpr auto variants =
      Table{variant<provenance::Ingested>("ingested"), variant<provenance::Produced>("produced"),
            variant<provenance::Captured>("captured")};
};

template <>
struct qiv::rec::Form<qiv::Artifact> {
  static constexpr std::string_view name = "Artifact";
  static constexpr auto fields = Table{
      required("id", &Artifact::id),
      required("kind", &Artifact::kind),
      required("name", &Artifact::name),
      required("size", &Artifact::size),
      required("created_at", &Artifact::created_at),
      required("provenance", &Artifact::provenance),
      defaulted("meta", &Artifact::meta, always)};
};

// Compiled once, in artifact.cpp.
QIV_RECORD_OUT_OF_LINE_CAN_FAIL(qiv::Artifact);
