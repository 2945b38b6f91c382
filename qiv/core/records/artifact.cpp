/*
 * Gives an artifact its store text, its starting values and its JSON form, the last by handing the
 * whole record to the shared record writer and reader.
 */
#include "qiv/core/records/artifact.hpp"

#include <array>

#include "qiv/core/record_define.hpp"

namespace qiv {

std::string artifact_kind_text(const ArtifactKind& kind) {
  if (const auto* other = std::get_if<artifact_kind::Other>(&kind)) return other->text;
  // Stands in the order of ArtifactKind's alternatives, as index() picks the name. Other has index
  // 7, past the end, so it must return above.
  static constexpr std::array<std::string_view, 7> names = {"text",   "json",   "source", "image",
                                                            "archive", "binary", "blob"};
  return std::string(names[kind.index()]);
}

Artifact Artifact::make(std::string id, std::string name, ArtifactKind kind, std::uint64_t size,
                        Provenance provenance) {
  Artifact a;
  a.id = std::move(id);
  a.kind = std::move(kind);
  a.name = std::move(name);
  a.size = size;
  a.created_at = Timestamp::now();
  a.provenance = std::move(provenance);
  return a;
}

std::expected<void, rec::WriteError> Artifact::write_json(std::string& sink) const {
  return rec::try_append_text(sink, *this);
}

std::expected<Artifact, rec::ReadError> Artifact::read_json(std::string_view text) {
  return rec::read_text<Artifact>(text);
}

}  // namespace qiv

QIV_RECORD_DEFINE(qiv::Artifact);
