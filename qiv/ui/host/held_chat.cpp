#include "qiv/ui/host/held_chat.hpp"

namespace qiv::ui {

std::optional<Json> held_working_item(store::Store& store, std::string_view session, std::string_view input) {
  auto chat = store_get_held_chat(store, session);
  if (!chat) return std::nullopt;
  Json item = Json::object();
  item["session"] = session;
  item["title"] = chat->title;
  item["project"] = chat->project;
  item["input"] = input;
  item["place"] = chat->place;
  return item;
}

}  // namespace qiv::ui
