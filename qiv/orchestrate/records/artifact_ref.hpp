// ArtifactRef {"id","name","kind"}: a reference to a stored artifact, as a
// task's inputs and outputs and a result's files hold it. `kind` is free text,
// matched against no list. All three keys are required and always written.
#pragma once

#include <string>

#include "qiv/core/record.hpp"

namespace qiv {
struct Artifact;
}

namespace qiv::orchestrate {

struct ArtifactRef {
  std::string id;
  std::string name;
  std::string kind;

  friend bool operator==(const ArtifactRef&, const ArtifactRef&) = default;
};

// How a task's outputs and a step's output name a stored file.
ArtifactRef artifact_ref_of(const Artifact& artifact);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::ArtifactRef> {
  using T = qiv::orchestrate::ArtifactRef;
  static constexpr std::string_view name = "ArtifactRef";
  static constexpr auto fields =
      Table{required("id", &T::id), required("name", &T::name), required("kind", &T::kind)};
};

// Compiled once, in artifact_ref.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::ArtifactRef);
