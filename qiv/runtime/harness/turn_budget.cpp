/*
 * Keeps a task's step messages within a token limit by replacing the oldest rounds with one
 * summary message. push_round collects the rounds, and fold_earlier_steps measures them, moves
 * folded_ forward when they exceed the room left by the fixed parts, and assembles the messages to
 * send. Folded rounds stay stored in rounds_, because summary_text reads all of them again
 * whenever folded_ has moved. The summary is cached in fold_, and fold_rounds_ holds the value of
 * folded_ it was built for.
 */
#include "qiv/runtime/harness/turn_budget.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <utility>

#include "qiv/core/text.hpp"
#include "qiv/runtime/harness/turn_context.hpp"
#include "qiv/runtime/harness/words.hpp"

namespace qiv::runtime::harness {
namespace {

constexpr std::string_view kFoldHeader =
    "[Earlier steps of this task, no longer shown in full. What they did, in order (get_evidence reads any "
    "result again):";

std::uint32_t round_tokens(const std::vector<ChatMessage>& round) {
  std::uint32_t sum = 0;
  for (const ChatMessage& m : round) sum = tokens_plus(sum, counted_message_tokens(m));
  return sum;
}

// One listed call per 400 tokens of limit, held between 10 and 40: a limit of 1024 gives 2 and is
// raised to 10, 6000 gives 15, and from 16000 on it stays at 40.
std::uint64_t calls_kept(std::uint32_t limit) { return std::clamp<std::uint64_t>(limit / 400, 10, 40); }

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(trim_unicode_whitespace(line));
}

std::string summary_text(const std::vector<std::vector<ChatMessage>>& rounds, std::uint64_t folded,
                         std::uint64_t kept) {
  struct Remembered {
    std::string name;
    std::string key;
  };
  // Calls are remembered by id across rounds, so a result can be listed with the arguments of the
  // call that asked for it. A repeated id overwrites the earlier entry, so a result pairs with the
  // latest such call before it.
  std::map<std::string, Remembered> calls;
  std::optional<std::string> note;
  std::vector<std::string> lines;
  for (std::uint64_t r = 0; r < folded && r < rounds.size(); ++r) {
    for (const ChatMessage& m : rounds[r]) {
      if (m.role == ChatRole::assistant) {
        if (!trim_unicode_whitespace(m.content).empty()) note = m.content;
        for (const model::ToolCall& call : m.tool_calls) {
          calls[call.id] = Remembered{call.name, call_key_argument(call.arguments)};
        }
        continue;
      }
      if (m.role != ChatRole::tool) continue;
      std::string name;
      std::string key;
      if (auto it = calls.find(m.tool_call_id.value_or("")); it != calls.end()) {
        name = it->second.name;
        key = it->second.key;
      } else {
        // With no remembered call, only the name on the result itself is left and the line gets no
        // key argument.
        name = m.name.value_or("");
      }
      const std::string first = first_line(m.content);
      std::optional<std::string> locator;
      std::string summary = first;
      // A leading "[inv:...] " tag moves to the end of the line, and the text up to the first ": "
      // after it is dropped: "[inv:7] files.read: 3 lines" gives the summary "3 lines" and the
      // locator "inv:7". Other bracketed text, or a tag with no space after it, stays in the
      // summary unchanged.
      if (first.starts_with("[")) {
        const std::size_t close = first.find("] ", 1);
        if (close != std::string::npos) {
          const std::string part = first.substr(1, close - 1);
          if (part.size() >= 4 && part.starts_with("inv:")) {
            locator = part;
            std::string rest = first.substr(close + 2);
            if (const std::size_t colon = rest.find(": "); colon != std::string::npos) rest = rest.substr(colon + 2);
            summary = std::string(trim_unicode_whitespace(rest));
          }
        }
      }
      std::string line = "- " + name;
      if (!key.empty()) line += " " + key;
      if (!summary.empty()) line += " \u2192 " + clip_chars(collapse_whitespace(summary), 100);
      if (locator) line += " [" + *locator + "]";
      lines.push_back(std::move(line));
    }
  }
  std::string out(kFoldHeader);
  std::size_t from = 0;
  if (lines.size() > kept) {
    // The newest lines win: with 12 lines and 10 kept, from is 2, so the two oldest are only
    // counted.
    from = lines.size() - static_cast<std::size_t>(kept);
    out += "\n  (+" + std::to_string(from) + " earlier calls)";
  }
  for (std::size_t i = from; i < lines.size(); ++i) out += "\n" + lines[i];
  if (lines.empty()) out += "\n  (no calls)";
  if (note) out += "\nYour last note in those steps: \"" + clip_chars(collapse_whitespace(*note), 600) + "\"";
  out += "]";
  return out;
}

}  // namespace

std::uint32_t counted_message_tokens(const ChatMessage& message) {
  if (message.role == ChatRole::assistant && !message.tool_calls.empty() && !message.content.empty()) {
    // The text is cleared on a copy, since the stored message is still sent with it.
    ChatMessage counted = message;
    counted.content.clear();
    return message_tokens(counted);
  }
  return message_tokens(message);
}

std::string call_key_argument(const Json& arguments) {
  if (!arguments.is_object()) return {};
  // The order of this list decides, not the order of the arguments: {"query": "q", "path": "p"}
  // gives "path=p". A value that is blank or not a string passes the choice on to the next key.
  for (std::string_view key : {"path", "query", "command", "url", "name", "artifact", "id", "file"}) {
    const auto it = arguments.find(std::string(key));
    if (it == arguments.end() || !it->is_string()) continue;
    const std::string_view trimmed = trim_unicode_whitespace(it->get_ref<const std::string&>());
    if (trimmed.empty()) continue;
    return std::string(key) + "=" + clip_chars(collapse_whitespace(trimmed), 60);
  }
  return {};
}

StepBudget::StepBudget(std::uint32_t budget) : limit_(std::max<std::uint32_t>(budget, 1024)) {}

void StepBudget::set_head(ChatMessage message) { head_ = std::move(message); }

void StepBudget::push_round(std::vector<ChatMessage> round) {
  // An empty round must not become the newest one, or the last round with content would lose its
  // protection from folding.
  if (round.empty()) return;
  const bool pictures =
      std::any_of(round.begin(), round.end(), [](const ChatMessage& m) { return !m.pictures.empty(); });
  if (pictures) {
    for (auto& earlier : rounds_) {
      for (ChatMessage& m : earlier) m.pictures.clear();
    }
  }
  rounds_.push_back(std::move(round));
}

std::uint32_t StepBudget::model_output_tokens() const {
  std::uint32_t sum = 0;
  // Starting at folded_ leaves out the rounds that the summary has replaced, as of the latest call
  // to fold_earlier_steps.
  for (std::size_t r = static_cast<std::size_t>(std::min<std::uint64_t>(folded_, rounds_.size())); r < rounds_.size();
       ++r) {
    for (const ChatMessage& m : rounds_[r]) {
      if (m.role == ChatRole::assistant) sum = tokens_plus(sum, counted_message_tokens(m));
    }
  }
  return sum;
}

StepBudget::Fold StepBudget::fold_earlier_steps(std::string_view system_text, std::uint32_t extra_tokens) {
  const std::uint32_t fixed = tokens_plus(tokens_plus(estimate_tokens(system_text), extra_tokens), head_ ? message_tokens(*head_) : 0);
  const std::uint32_t room = tokens_minus(limit_, fixed);
  std::vector<std::uint32_t> tokens;
  tokens.reserve(rounds_.size());
  for (const auto& round : rounds_) tokens.push_back(round_tokens(round));
  // The index of the newest round is the upper bound for folded_, which also keeps tokens[folded_]
  // in range in the loop below.
  const std::uint64_t last = rounds_.empty() ? 0 : rounds_.size() - 1;
  std::uint32_t shown = 0;
  for (std::size_t i = static_cast<std::size_t>(std::min<std::uint64_t>(folded_, tokens.size())); i < tokens.size();
       ++i) {
    shown = tokens_plus(shown, tokens[i]);
  }
  const std::uint32_t fold_tokens = (folded_ > 0 && fold_) ? message_tokens(*fold_) : 0;
  const std::uint64_t kept = calls_kept(limit_);
  if (folded_ < last && tokens_plus(fold_tokens, shown) > room) {
    // Space is set aside for the summary, and only 70% of the rest is the target, so that later
    // rounds can be added before the next fold. With a limit of 6000 and a room of 5000, kept is
    // 15, reserve is 885 and target is 2880.
    const std::uint32_t reserve = static_cast<std::uint32_t>(150 + 45 * kept + 60);
    const float scaled = static_cast<float>(tokens_minus(room, reserve)) * 0.7F;
    const std::uint32_t target = scaled >= static_cast<float>(std::numeric_limits<std::uint32_t>::max())
                                     ? std::numeric_limits<std::uint32_t>::max()
                                     : static_cast<std::uint32_t>(scaled);
    // If the rounds in full already meet the target and it is the old summary that pushes the
    // total over, nothing more is folded.
    if (shown > target) {
      do {
        shown = tokens_minus(shown, tokens[static_cast<std::size_t>(folded_)]);
        ++folded_;
      } while (folded_ < last && shown > target);
    }
  }

  Fold out;
  if (head_) out.messages.push_back(*head_);
  if (folded_ == 0) {
    for (const auto& round : rounds_) out.messages.insert(out.messages.end(), round.begin(), round.end());
    out.tokens = tokens_plus(fixed, shown);
    return out;
  }
  // Rebuilt from the first round each time, so the count of earlier calls and the last note cover
  // everything folded so far.
  if (!fold_ || fold_rounds_ != folded_) {
    fold_ = user_message(summary_text(rounds_, folded_, kept));
    fold_rounds_ = folded_;
  }
  out.messages.push_back(*fold_);
  for (std::size_t r = static_cast<std::size_t>(folded_); r < rounds_.size(); ++r) {
    out.messages.insert(out.messages.end(), rounds_[r].begin(), rounds_[r].end());
  }
  out.tokens = tokens_plus(tokens_plus(fixed, shown), message_tokens(*fold_));
  return out;
}

}  // namespace qiv::runtime::harness
