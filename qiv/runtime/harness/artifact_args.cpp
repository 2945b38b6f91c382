/*
 * Resolves the "artifact" member of a call's input through the store, and builds call digests from
 * the resolved input, so that a name, a prefix and a full id of one artifact give the same digest.
 * Both digest functions use the same recipe, so their results can be compared.
 */
#include "qiv/runtime/harness/artifact_args.hpp"

#include <string>

#include "qiv/core/text.hpp"
#include "qiv/core/canonical_json.hpp"
#include "qiv/store/projects.hpp"

namespace qiv::runtime::harness {
namespace {

const std::string* artifact_text(const Json& input) {
  if (!input.is_object()) return nullptr;
  auto it = input.find("artifact");
  if (it == input.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

Json harness_artifact_arg(store::Store& store, std::string_view project, Json input) {
  const std::string* text = artifact_text(input);
  if (!text) return input;
  // Blanks go first, or " art:3f9a" would keep its prefix.
  std::string_view rest = trim_unicode_whitespace(*text);
  while (rest.starts_with("art:")) rest.remove_prefix(4);
  if (rest.empty()) return input;
  auto found = store::store_artifact_find(store, project, rest);
  if (!found || !*found) return input;
  // text points into input, so the overwrite must come after its last use.
  input["artifact"] = (*found)->id;
  return input;
}

// Looks the text up as written, without stripping "art:", so pass an input already resolved by
// harness_artifact_arg.
bool harness_read_names_artifact(store::Store& store, std::string_view project, const ActionDescriptor& descriptor,
                                 const Json& input) {
  if (descriptor.risk != RiskTier::read) return false;
  const std::string* text = artifact_text(input);
  if (!text || text->empty()) return false;
  auto found = store::store_artifact_find(store, project, *text);
  return found && found->has_value();
}

std::map<std::string, Invocation> invocations_by_digest(store::Store& store, std::string_view project,
                                                        const std::vector<Invocation>& calls) {
  std::map<std::string, Invocation> out;
  for (const Invocation& call : calls) {
    // Overwriting makes the later call win.
    out.insert_or_assign(call_digest(call.action, harness_artifact_arg(store, project, call.input)), call);
  }
  return out;
}

std::set<std::string> digest_set(store::Store& store, std::string_view project, const std::vector<Invocation>& calls) {
  std::set<std::string> out;
  for (const Invocation& call : calls) out.insert(call_digest(call.action, harness_artifact_arg(store, project, call.input)));
  return out;
}

}  // namespace qiv::runtime::harness
