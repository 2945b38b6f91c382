// Which stored artifact a call's "artifact" argument names.
//
//   Json input = harness_artifact_arg(store, project, call.arguments);   // "art:3f9a" -> the full id
//   bool stable = harness_read_names_artifact(store, project, descriptor, input);
//
// The argument may be the artifact's id, a prefix of it, or its name, with
// any number of leading "art:" (the citation form) and surrounding blanks.
// An argument that is empty once stripped names nothing, so it never stands
// for "any artifact". A store failure counts as no artifact.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/json.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/runtime/engine/descriptor.hpp"
#include "qiv/store/store.hpp"

namespace qiv::runtime::harness {

// The input with its text member "artifact" replaced by the full id of the
// artifact it names; unchanged (exactly as written) when there is no such
// member, it is empty once stripped, or it names nothing.
Json harness_artifact_arg(store::Store& store, std::string_view project, Json input);

// True for a read action whose "artifact" text names a stored artifact:
// stored artifacts never change, so an earlier card of the same read holds.
bool harness_read_names_artifact(store::Store& store, std::string_view project, const ActionDescriptor& descriptor,
                                 const Json& input);

// Earlier calls by what they did (call_digest of the action and the input
// with its "artifact" resolved): the last call of each digest.
std::map<std::string, Invocation> invocations_by_digest(store::Store& store, std::string_view project,
                                                        const std::vector<Invocation>& calls);

// The digests, as above, of every call of the list.
std::set<std::string> digest_set(store::Store& store, std::string_view project, const std::vector<Invocation>& calls);

}  // namespace qiv::runtime::harness
