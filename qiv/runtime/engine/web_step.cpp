/*
 * Holds small conversions for web search and file times: one folds the outcomes of a model's
 * search into hits or a tool error, the others turn nanoseconds into units of 100.
 */
#include "qiv/runtime/engine/web_step.hpp"

namespace qiv::runtime {

std::expected<std::vector<model::WebHit>, ToolError> web_search_step(const model::ModelClient& client,
                                                                     std::string_view query, std::size_t max_results,
                                                                     std::stop_token stop) {
  auto found = client.web_search(query, max_results, stop);
  if (!found) return std::unexpected(ToolError::tool(found.error().message));
  // The search itself succeeded but holds no list, which is different from an empty list of hits.
  if (!*found) return std::unexpected(ToolError::tool("this model has no web search"));
  return std::move(**found);
}

std::uint64_t file_time_unit(Nanos128 modified) {
  const Nanos128 max = std::numeric_limits<std::uint64_t>::max();
  // Capped before the cast, since a larger value would wrap around to a small one.
  const auto nanos = static_cast<std::uint64_t>(modified > max ? max : modified);
  return nanos / 100;
}

std::int64_t moment_unit(std::chrono::system_clock::time_point since) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count();
  // Toward minus infinity, so a moment before 1970 keeps every file.
  return nanos >= 0 ? nanos / 100 : -((-nanos + 99) / 100);
}

}  // namespace qiv::runtime
