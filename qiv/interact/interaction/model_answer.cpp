/*
 * Compares the model recorded in the session with the client's spec and words a notice when they
 * differ.
 */
#include "qiv/interact/interaction/model_answer.hpp"

#include <fmt/format.h>

namespace qiv::interact {

std::optional<std::string> unanswered_model(const Interaction& session) {
  const std::string recorded = session.session().model.value_or(std::string());
  // The first colon splits, so a model name may hold more: `a:b:c` gives provider `a` and model
  // `b:c`.
  const auto colon = recorded.find(':');
  const model::SharedClient& client = session.runtime().model();
  if (colon == std::string::npos || !client) return std::nullopt;
  const std::string provider = recorded.substr(0, colon);
  const std::string asked = recorded.substr(colon + 1);
  const std::string spec = client->spec();
  if (asked.empty() || spec == asked || spec.ends_with(":" + asked)) return std::nullopt;
  return fmt::format("{} has no model `{}` and answers as `{}`", provider, asked, spec);
}

}  // namespace qiv::interact
