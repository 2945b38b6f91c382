#include "qiv/interact/interaction/computer.hpp"

#include <array>

#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/harness/turn_text.hpp"

namespace qiv::interact {

namespace {

bool is_computer_word(std::string_view word) {
  static constexpr std::array<std::string_view, 8> kWords = {"app",    "apps",     "native",      "screen",
                                                             "devirir", "computer", "application", "applications"};
  for (auto w : kWords) {
    if (word == w) return true;
  }
  return utf8::char_count(word) >= 9 && word.starts_with("computer.");
}

}  // namespace

bool mentions_computer(std::string_view text) {
  const std::string lower = to_lower_full(text);
  const std::string_view view = lower;
  std::size_t start = 0;
  bool in_word = false;
  bool found = false;
  auto end_word = [&](std::size_t end) {
    if (in_word && is_computer_word(view.substr(start, end - start))) found = true;
    in_word = false;
  };
  utf8::for_each_char(view, [&](const utf8::Char& c) {
    const bool part = c.cp == U'.' || c.cp == U'*' || runtime::harness::turn_text::is_alnum(c.cp);
    if (part && !in_word) {
      start = c.offset;
      in_word = true;
    } else if (!part) {
      end_word(c.offset);
    }
    return !found;
  });
  if (!found) end_word(view.size());
  return found;
}

std::optional<std::string_view> computer_hint(const ComputerState& computer) {
  if (computer.is_on()) return std::nullopt;
  return kComputerHint;
}

std::optional<runtime::ApprovalDecision> ComputerApprover::ask_person(const runtime::ApprovalRequest& request,
                                                                      std::stop_token stop) {
  std::string need;
  if (request.input.is_object()) {
    auto it = request.input.find("need");
    if (it != request.input.end() && it->is_string()) need = it->get<std::string>();
  }
  const bool claimed = other_ && other_->knows(need);
  if (request.action != "acquire_capability" || claimed || !mentions_computer(need)) {
    return inner_->ask_person(request, std::move(stop));
  }
  if (computer_->is_on()) return runtime::ApprovalDecision::allow_once;
  runtime::ApprovalRequest asked = request;
  asked.preview = std::string(kComputerPreview);
  asked.summary.clear();
  auto decision = inner_->ask_person(asked, std::move(stop));
  if (!decision) return std::nullopt;
  return *decision == runtime::ApprovalDecision::deny ? runtime::ApprovalDecision::deny
                                                      : runtime::ApprovalDecision::allow_once;
}

}  // namespace qiv::interact
