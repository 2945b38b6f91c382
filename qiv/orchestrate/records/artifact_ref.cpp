// The one compiled reader and writer of the forms of artifact_ref.hpp.
#include "qiv/orchestrate/records/artifact_ref.hpp"

#include "qiv/core/record_define.hpp"
#include "qiv/core/records/artifact.hpp"

namespace qiv::orchestrate {

ArtifactRef artifact_ref_of(const Artifact& artifact) {
  return ArtifactRef{artifact.id, artifact.name, artifact_kind_text(artifact.kind)};
}

}  // namespace qiv::orchestrate

QIV_RECORD_DEFINE(qiv::orchestrate::ArtifactRef);
