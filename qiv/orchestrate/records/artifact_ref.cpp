// The one compiled reader and writer of the forms of artifact_ref.hpp.
#include "qiv/orchestrate/records/artifact_ref.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::orchestrate::ArtifactRef);
