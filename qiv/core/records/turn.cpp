/*
 * Counts the work of a running turn, and makes, writes and reads turn records. Counting begins
 * with Metrics::start, goes on through count_model_call and ends with finish, which measures only
 * while the start is still set. Reading has a strict path that hands back the error and a lenient
 * one that falls back on a fresh placeholder.
 */
#include "qiv/core/records/turn.hpp"

#include <algorithm>
#include <limits>

#include "qiv/core/process_identity.hpp"
#include "qiv/core/record_define.hpp"

namespace qiv {
namespace {

template <typename T>
void add_saturating(T& counter, std::uint64_t amount) {
  // The room left is compared before adding, because the sum could wrap: a 32-bit counter at
  // 4294967290 has room for 5, so adding 6 sets it to 4294967295.
  constexpr auto max = std::numeric_limits<T>::max();
  counter = amount > static_cast<std::uint64_t>(max - counter) ? max : static_cast<T>(counter + amount);
}

}  // namespace

Metrics Metrics::start(std::chrono::steady_clock::time_point now) {
  Metrics m;
  m.tokens_measured = true;
  m.counting_since = now;
  return m;
}

void Metrics::count_model_call(std::string_view role, std::string_view model, const ModelCallTokens& tokens) {
  add_saturating(model_calls[std::string(role)], 1);
  add_saturating(calls_by_model[std::string(model)], 1);
  add_saturating(prompt_tokens, tokens.prompt);
  add_saturating(completion_tokens, tokens.completion);
  add_saturating(cached_tokens, tokens.cached);
  add_saturating(cache_write_tokens, tokens.cache_write);
  const auto prompt = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(tokens.prompt, std::numeric_limits<std::uint32_t>::max()));
  peak_prompt_tokens = std::max(peak_prompt_tokens, prompt);
  // One unmeasured call clears the flag for the whole turn; later measured calls do not set it
  // again.
  if (!tokens.measured) tokens_measured = false;
}

void Metrics::finish(std::chrono::steady_clock::time_point now) {
  if (!counting_since) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *counting_since).count();
  // A time before the start would give a negative count, which would turn huge as an unsigned
  // number.
  elapsed_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
  counting_since.reset();
}

Turn Turn::make(std::uint32_t index, std::string input) {
  Turn t;
  t.index = index;
  t.input = std::move(input);
  t.at = Timestamp::now();
  t.incomplete = true;
  t.pid = current_process_id();
  t.pid_start = current_process_start();
  return t;
}

std::expected<Json, rec::WriteError> Turn::write_json() const { return rec::try_write_value(*this); }

std::expected<Turn, rec::ReadError> Turn::from_json(const Json& value) { return rec::read<Turn>(value); }

Turn read_turn_record(const Json& value) {
  std::uint32_t index = 0;
  std::string input;
  if (value.is_object()) {
    // A value built in memory holds a positive number as signed; one parsed
    // from text as unsigned: both are the same index.
    if (auto i = value.find("index"); i != value.end() && i->is_number_integer() && i->get<std::int64_t>() >= 0 &&
                                      i->get<std::int64_t>() <= std::int64_t{UINT32_MAX})
      index = static_cast<std::uint32_t>(i->get<std::int64_t>());
    if (auto i = value.find("input"); i != value.end() && i->is_string()) input = i->get<std::string>();
  }
  auto read = Turn::from_json(value);
  if (read) return std::move(*read);
  // Time, pid and start mark are those of this call, not the stored ones.
  Turn placeholder = Turn::make(index, std::move(input));
  placeholder.error = "this turn's record could not be read (" + read.error().message + ")";
  return placeholder;
}

}  // namespace qiv

QIV_RECORD_DEFINE(qiv::Turn);
