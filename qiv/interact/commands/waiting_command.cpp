/*
 * Answers /waiting: it lists what waits, opens or answers one item by its number, or clears what
 * is not a question. Every call gathers the items afresh from the local waiting list and the
 * linked computers. A bare call also stores the items' keys in the session's waiting numbers, and
 * later calls resolve a number through those keys, so a listing has to come before a number works.
 * Clearing everything forgets the numbers again, while opening or answering one item leaves them
 * as they were.
 */
#include <algorithm>
#include <limits>

#include "qiv/core/text.hpp"
#include "qiv/interact/commands/builtin.hpp"
#include "qiv/interact/interaction/decision_words.hpp"
#include "qiv/interact/interaction/engine.hpp"
#include "qiv/interact/interaction/waiting_list.hpp"

namespace qiv::interact {

namespace {

// Only the hint shown to the user; parse_approval_decision does the parsing, so the two have to
// change together.
constexpr std::string_view kAnswerForms = "once|session|always|deny";

Tone kind_tone(Kind kind) {
  switch (kind) {
    case Kind::question:
      return Tone::warning;
    case Kind::failed:
      return Tone::error;
    case Kind::finished:
      break;
  }
  return Tone::success;
}

// Decimal digits after at most one "+"; anything else, or an overflow, is no number.
std::optional<std::uint64_t> item_number(std::string_view word) {
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so that n never wraps: with n at 1844674407370955161 a digit 5
    // still fits and gives the largest 64-bit value, while a digit 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Equal ids on two computers stay apart because the runtime counts too; an item without a runtime
// matches only a key without one.
bool same_key(const Item& item, const WaitingKey& key) { return item.runtime == key.first && item.id == key.second; }

Reply list_report(const std::vector<Item>& items, const std::vector<std::string>& notes) {
  Reply reply;
  Report& report = reply.report;
  if (items.empty()) {
    report.add_text("Nothing is waiting for you.", Tone::muted);
  } else {
    report.title = "Waiting for you";
    std::vector<Row> rows;
    bool any_question = false;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Item& item = items[i];
      any_question = any_question || item.kind == Kind::question;
      // Counted from 1 in the order of items. waiting_command stores its keys from the same
      // vector, so row 2 and /waiting 2 mean the same item.
      const std::string n = std::to_string(i + 1);
      rows.push_back(Row{{{n, Tone::muted}, {item.line, kind_tone(item.kind)}, {item.place, Tone::muted}},
                         Tone::normal,
                         "/waiting " + n});
    }
    report.add_table({{"", Align::right}, {"", Align::left}, {"", Align::left}}, std::move(rows));
    if (any_question) report.add_text("Answer a question: /waiting <n> " + std::string(kAnswerForms), Tone::muted);
    report.add_text("Open one: /waiting <n>. Clear what is done or failed: /waiting clear", Tone::muted);
  }
  // Added after an empty list too, so what the links report is shown even when nothing waits.
  for (const auto& note : notes) report.add_text(note, Tone::muted);
  return reply;
}

// Any detail that is not a string gives empty text, where get would throw.
std::string text_of(const Json& detail) { return detail.is_string() ? detail.get<std::string>() : std::string(); }

// An item of this computer, opened: a failed or finished one is then cleared.
std::expected<Reply, std::string> open_local(WaitingList& list, const Item& item, std::uint64_t n,
                                             std::stop_token stop) {
  Reply reply;
  Report& report = reply.report;
  report.title = item.line;
  report.add_field("Where", item.place);
  // A question returns before detail and clear are called, so looking at it leaves it waiting.
  if (item.kind == Kind::question) {
    std::string labels;
    for (const Choice& choice : item.choices) {
      if (!labels.empty()) labels += ", ";
      labels += choice.label;
    }
    report.add_text(labels + ". Answer: /waiting " + std::to_string(n) + " " + std::string(kAnswerForms), Tone::muted);
    return reply;
  }
  auto detail = list.detail(item, stop);
  if (!detail) return std::unexpected(detail.error().full_text());
  if (detail->is_string()) report.add_text(text_of(*detail), item.kind == Kind::failed ? Tone::error : Tone::normal);
  // At most the first eight characters of the chat id; substr takes a shorter id whole.
  if (item.chat) report.add_text("Its chat: /resume " + item.chat->substr(0, 8), Tone::muted);
  // Comes last so that an item whose detail could not be read is still there for another try. If
  // the clearing fails, its error is returned in place of the report built above.
  if (auto cleared = list.clear(item, std::move(stop)); !cleared) return std::unexpected(cleared.error().full_text());
  return reply;
}

// An item of a linked computer. Unlike open_local it fetches the detail of a question as well, and
// it clears nothing whatever the kind.
std::expected<Reply, std::string> open_linked(WaitingList& list, const Item& item, std::uint64_t n,
                                              std::stop_token stop) {
  auto detail = list.detail(item, std::move(stop));
  if (!detail) return std::unexpected(detail.error().full_text());
  Reply reply;
  Report& report = reply.report;
  report.title = item.title;
  report.add_field("where", item.place);
  if (detail->is_string()) report.add_text(text_of(*detail));
  if (item.kind == Kind::question) {
    report.add_text("Answer here: /waiting " + std::to_string(n) + " " + std::string(kAnswerForms), Tone::muted);
  }
  report.add_text("It is on " + item.runtime.value_or("") + ".", Tone::muted);
  return reply;
}

// Clears one item at a time and goes on past failures, so the count covers only the clears that
// succeeded.
Reply clear_all(Interaction& session, WaitingList& list, const std::vector<Item>& items, std::stop_token stop) {
  // Names of computers not to be asked: those whose link is already known not to answer, joined in
  // the loop by any whose clear fails.
  std::vector<std::string> down;
  if (const auto& links = session.links()) {
    for (const auto& entry : links->entries()) {
      if (entry.status == kLinkNotAnswering && entry.has_items) down.push_back(entry.name);
    }
  }
  std::size_t count = 0;
  for (const Item& item : items) {
    if (item.kind == Kind::question) continue;
    // Once a computer is in down, its remaining items are skipped, so it costs at most one failed
    // attempt instead of one for each item.
    if (item.runtime && std::ranges::find(down, *item.runtime) != down.end()) continue;
    if (list.clear(item, stop)) {
      ++count;
    } else if (item.runtime) {
      down.push_back(*item.runtime);
    }
  }
  session.waiting_numbers().clear();
  Reply reply = one_text(count == 1 ? std::string("1 item") : std::to_string(count) + " items", Tone::success);
  reply.report.add_text("Cleared. The work stays in its chat and in /agents.", Tone::muted);
  for (const auto& name : down) {
    // Warns only about computers that have something other than a question in items, since
    // questions stay in any case. A local item has no runtime and so equals no name.
    const bool holds = std::ranges::any_of(
        items, [&](const Item& item) { return item.kind != Kind::question && item.runtime == name; });
    if (holds) reply.report.add_text(name + " is not answering: what waits there stays.", Tone::warning);
  }
  return reply;
}

}  // namespace

// Questions come first, then the newest: a question at 5, a failure at 20 and a finish at 10 end
// up in just that order. The sort is stable, so items of equal rank keep the order they came in.
void sort_attention(std::vector<Item>& items) {
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    const bool qa = a.kind == Kind::question;
    const bool qb = b.kind == Kind::question;
    if (qa != qb) return qa;
    return a.at_ms > b.at_ms;
  });
}

// Either source may be absent. Local items are put in first and therefore stay ahead of linked
// ones with the same kind rank and time.
std::vector<Item> waiting_items_collect(Interaction& engine) {
  std::vector<Item> items;
  if (const auto& list = engine.waiting_list()) items = list->local_items();
  if (const auto& links = engine.links()) {
    auto remote = links->waiting_items();
    items.insert(items.end(), std::make_move_iterator(remote.begin()), std::make_move_iterator(remote.end()));
  }
  sort_attention(items);
  return items;
}

std::expected<Reply, std::string> waiting_command(Interaction& session, std::string_view args, std::stop_token stop) {
  const std::shared_ptr<WaitingList> list = session.waiting_list();
  if (!list) return std::unexpected(std::string("this app keeps no waiting list"));
  // A copy owned by this call, so a reference to one of its items stays valid while the list
  // itself drops that item.
  const std::vector<Item> items = waiting_items_collect(session);
  const auto words = split_unicode_whitespace(args);
  if (words.empty()) {
    auto& numbers = session.waiting_numbers();
    // Emptied first because the new listing replaces the old numbering and does not extend it.
    numbers.clear();
    for (const Item& item : items) numbers.emplace_back(item.runtime, item.id);
    std::vector<std::string> notes;
    if (const auto& links = session.links()) notes = links->notes(true);
    return list_report(items, notes);
  }
  // Handled before the numbers are looked at, so clearing works without a listing.
  if (words[0] == "clear") return clear_all(session, *list, items, std::move(stop));

  const std::string word(words[0]);
  const auto& numbers = session.waiting_numbers();
  // Also the answer after a listing that was empty, as that stores no keys.
  if (numbers.empty()) return one_text("Numbers follow the list. /waiting shows it.", Tone::warning);
  const auto n = item_number(word);
  // Zero has to be turned away here, because the index *n - 1 below would wrap.
  if (!n || *n == 0 || *n > numbers.size()) {
    return one_text("No item " + word + ". /waiting lists what waits now.", Tone::warning);
  }
  const WaitingKey& key = numbers[*n - 1];
  // Searched by key and not by position: items may have come or gone since the listing, and a
  // number must never slide to a neighbour.
  const auto found = std::ranges::find_if(items, [&](const Item& item) { return same_key(item, key); });
  if (found == items.end()) {
    return one_text("Item " + word + " is no longer waiting. /waiting lists what waits now.", Tone::muted);
  }
  const Item& item = *found;
  if (words.size() < 2) {
    return item.runtime ? open_linked(*list, item, *n, std::move(stop)) : open_local(*list, item, *n, std::move(stop));
  }
  // Checked before the second word is parsed, so even an unknown word gets this message when the
  // item is no question.
  if (item.kind != Kind::question) {
    const std::string shown = std::to_string(*n);
    return one_text("Item " + shown + " is not a question. /waiting " + shown + " opens it.", Tone::warning);
  }
  // Only the second word is read; further words are ignored.
  auto decision = parse_approval_decision(words[1]);
  if (!decision) return one_text(std::move(decision).error(), Tone::warning);
  if (auto answered = list->answer(item, *decision, std::move(stop)); !answered) {
    return std::unexpected(answered.error().full_text());
  }
  return one_text("Answered: " + item.title, Tone::success);
}

}  // namespace qiv::interact
