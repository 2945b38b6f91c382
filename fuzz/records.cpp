// The record kit on the record forms: the first byte picks a form, the rest
// is its JSON text. Whatever a form reads it writes (the compact text and
// the value print alike), and the written text reads back to an equal
// record that writes the same bytes.
#include <string>

#include "fuzz/driver.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/record_test_samples.hpp"
#include "qiv/core/records/artifact.hpp"
#include "qiv/core/records/evidence.hpp"
#include "qiv/core/records/focus.hpp"
#include "qiv/core/records/invocation.hpp"
#include "qiv/core/records/note.hpp"
#include "qiv/core/records/post.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/records/project_memory.hpp"
#include "qiv/core/records/research_state.hpp"
#include "qiv/core/records/rules.hpp"
#include "qiv/core/records/session.hpp"
#include "qiv/core/records/turn.hpp"

namespace {

template <typename T>
void round_trip(std::string_view text) {
  auto read = qiv::rec::read_text<T>(text);
  if (!read) {
    QIV_FUZZ_CHECK(!read.error().message.empty(), "a refusal without a message");
    return;
  }
  qiv::fuzz::accepted();
  auto written = qiv::rec::try_write_text(*read);
  QIV_FUZZ_CHECK(written.has_value(), "a record that was read cannot be written: " + std::string(text));
  auto value = qiv::rec::try_write_value(*read);
  QIV_FUZZ_CHECK(value && qiv::print_json(*value) == *written, "the value and the text forms differ: " + *written);
  auto again = qiv::rec::read_text<T>(*written);
  QIV_FUZZ_CHECK(again.has_value(), "a written record does not read back: " + *written);
  QIV_FUZZ_CHECK(qiv::rec::equal(*read, *again), "a written record reads back as another: " + *written);
  auto rewritten = qiv::rec::try_write_text(*again);
  QIV_FUZZ_CHECK(rewritten && *rewritten == *written, "a record read back writes other bytes: " + *written);
}

using RoundTrip = void (*)(std::string_view);
constexpr RoundTrip kForms[] = {
    round_trip<qiv::Artifact>,    round_trip<qiv::EvidenceCard>,  round_trip<qiv::Focus>,
    round_trip<qiv::Invocation>,  round_trip<qiv::Note>,          round_trip<qiv::Post>,
    round_trip<qiv::Project>,     round_trip<qiv::ProjectMemory>, round_trip<qiv::ResearchState>,
    round_trip<qiv::RuleSet>,     round_trip<qiv::SessionRecord>, round_trip<qiv::Turn>,
    round_trip<TaskSpec>,         round_trip<ToolCallRecord>,     round_trip<Widths>,
    round_trip<Call>,             round_trip<Goal>,               round_trip<StepAction>,
    round_trip<OrchEvent>,        round_trip<Maps>,               round_trip<Journal>,
    round_trip<std::vector<Quota>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kCount = sizeof kForms / sizeof kForms[0];
  kForms[data[0] % kCount](std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
