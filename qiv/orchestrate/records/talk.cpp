/*
 * Turns the exchange records into JSON from the leaves up: a Line or a Talk fills its own object
 * and appends what the writers of its participants, parts and messages return. Values are written
 * as they stand, so `count` and `label` are not derived from the lists beside them. The writers
 * are const and share no state, so they need no order of calls.
 */
#include "qiv/orchestrate/records/talk.hpp"

namespace qiv::orchestrate {

Json Who::write_json() const {
  Json out = Json::object();
  out["agent"] = agent;
  out["name"] = name;
  if (!look.empty()) out["look"] = look;
  if (failed) out["failed"] = true;
  return out;
}

Json LinePart::write_json() const {
  Json out = Json::object();
  // The key alone tells a reader which alternative follows: LinePart::with(1) gives {"with":1}.
  if (const auto* words = std::get_if<std::string>(&piece)) {
    out["text"] = *words;
  } else {
    out["with"] = std::get<std::uint64_t>(piece);
  }
  return out;
}

Json Line::write_json() const {
  Json out = Json::object();
  out["turn"] = turn;
  out["with"] = Json::array();
  for (const auto& who : with) out["with"].push_back(who.write_json());
  out["count"] = count;
  out["last_ms"] = last_ms;
  out["failed"] = failed;
  out["label"] = label;
  out["parts"] = Json::array();
  for (const auto& part : parts) out["parts"].push_back(part.write_json());
  return out;
}

Json Message::write_json() const {
  Json out = Json::object();
  out["author"] = author;
  out["text"] = text;
  out["at_ms"] = at_ms;
  if (work) out["work"] = *work;
  if (failed) out["failed"] = true;
  if (pending) out["pending"] = true;
  return out;
}

Json Talk::write_json() const {
  // Participants of a talk never carry `failed`: an unknown agent is refused
  // before a talk is written.
  Who first = a;
  // Both are copies because the method is const; Who::write_json leaves `failed` out once it is
  // false.
  Who second = b;
  first.failed = second.failed = false;
  Json out = Json::object();
  out["with"] = Json::array({first.write_json(), second.write_json()});
  out["messages"] = Json::array();
  for (const auto& message : messages) out["messages"].push_back(message.write_json());
  return out;
}

Json write_lines_json(std::span<const Line> lines) {
  Json out = Json::array();
  for (const auto& line : lines) out.push_back(line.write_json());
  return out;
}

}  // namespace qiv::orchestrate
