/*
 * Turns typed text into an ssh target, joins command words for a shell, and moves computer records
 * between JSON, the store and memory. SshTarget::parse strips spaces, checks the characters,
 * splits at the @ and tests both parts, returning the first problem as a sentence for the user.
 * Loading is more lenient: reach_load_computers keeps the rows it can read and drops the rest.
 */
#include "qiv/reach/target.hpp"

#include "qiv/store/records.hpp"

namespace qiv::reach {

namespace {

constexpr std::string_view kTypeComputer = "Type a computer: host or user@host";

bool target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == '@';
}

// The first character of the text, whole (a UTF-8 sequence is shown as one).
std::string first_char(std::string_view text) {
  // The lead byte gives the length: C3, which begins "é", is at least C0 and gives 2. The text
  // must not be empty.
  std::size_t n = 1;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead >= 0xF0) {
    n = 4;
  } else if (lead >= 0xE0) {
    n = 3;
  } else if (lead >= 0xC0) {
    n = 2;
  }
  // A sequence cut off at the end is shortened to the bytes present.
  return std::string(text.substr(0, std::min(n, text.size())));
}

std::optional<std::string> part_problem(std::string_view part) {
  if (part.empty()) return std::string(kTypeComputer);
  // ssh would take a leading dash for an option.
  if (part.front() == '-') return std::string("A computer's name cannot start with -");
  return std::nullopt;
}

}  // namespace

std::expected<SshTarget, std::string> SshTarget::parse(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return std::unexpected(std::string(kTypeComputer));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!target_char(text[i])) return std::unexpected("`" + first_char(text.substr(i)) + "` cannot be in a computer's name");
  }
  SshTarget target;
  const auto at = text.find('@');
  std::string_view host = text;
  if (at != std::string_view::npos) {
    host = text.substr(at + 1);
    // For "a@b@c" the host is "b@c", and its second @ is caught here because target_char lets @
    // through.
    if (host.find('@') != std::string_view::npos) return std::unexpected(std::string("A computer's name has one @ at most"));
    const auto user = text.substr(0, at);
    if (auto problem = part_problem(user)) return std::unexpected(std::move(*problem));
    target.user = std::string(user);
  }
  if (auto problem = part_problem(host)) return std::unexpected(std::move(*problem));
  target.host = std::string(host);
  return target;
}

std::string SshTarget::display() const { return user ? *user + "@" + host : host; }

std::string shell_join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty() || &word != &words.front()) out += ' ';
    out += shell_quote(word);
  }
  return out;
}

std::expected<ComputerRecord, std::string> ComputerRecord::from_value(const Json& value) {
  auto read = rec::read<ComputerRecord>(value);
  if (!read) return std::unexpected(read.error().message);
  return std::move(*read);
}

Json ComputerRecord::to_json() const { return rec::write_value(*this); }

std::vector<ComputerRecord> reach_load_computers(store::Store& store) {
  std::vector<ComputerRecord> out;
  auto rows = store::store_record_list(store, "computer");
  // A store that cannot be listed gives an empty result, the same as one without computers.
  if (!rows) return out;
  for (const Json& row : *rows) {
    if (auto record = ComputerRecord::from_value(row)) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace qiv::reach
