/*
 * Turns a device's Terminal requests into calls on the host and reshapes the host's answers into
 * the JSON the device reads. Opening passes the owner along, and the route and generation in the
 * answer become what the device uses to name the Terminal. Later requests send that pair back; it
 * is looked up for the same owner to get a resource reference, and the operation then runs as a
 * resource call. The first step that fails ends the request with its error. No state is kept here
 * between requests.
 */
#include "qiv/ui/devices/client/client_terminals.hpp"

#include "qiv/core/json_lookup.hpp"
#include "qiv/core/text.hpp"
#include "qiv/ui/devices/views/chat_entries.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/resources/resource_ref.hpp"
#include "qiv/ui/resources/terminal_arms.hpp"

namespace qiv::ui {

namespace {

std::optional<std::string> text_at(const Json& object, std::string_view key) { return json_text_member(object, key); }

bool true_at(const Json& object, std::string_view key) { return Params(object).flag(key); }

// A non-negative integer member as decimal text, else "0".
std::string offset_at(const Json& object, std::string_view key) {
  // Offsets go out as text because a JSON reader that holds numbers as doubles is exact only up to
  // 2^53, less than 64 bits can hold.
  return decimal_string(Params(object).count(key).value_or(0));
}

// Both ends are allowed: 2 and 1000 pass, 1 and 1001 are refused. With both sizes wrong the width
// is the one reported.
std::expected<void, UiError> size_check(std::uint16_t cols, std::uint16_t rows) {
  const auto usable = [](std::uint16_t n) { return n >= 2 && n <= 1000; };
  if (!usable(cols)) return std::unexpected(ui_refusal("Terminal width is out of range"));
  if (!usable(rows)) return std::unexpected(ui_refusal("Terminal height is out of range"));
  return {};
}

// The second argument names the bad field, so "write sequence" gives "the Terminal write sequence
// is not an unsigned decimal number". Both "7" and "+7" read as 7.
std::expected<std::uint64_t, UiError> decimal_offset(std::string_view text, std::string_view what) {
  auto parsed = parse_u64_plus(text);
  if (!parsed) {
    return std::unexpected(ui_refusal("the Terminal " + std::string(what) + " is not an unsigned decimal number"));
  }
  return *parsed;
}

TerminalAnswer host_call(Host& host, std::string_view method, Json params, std::stop_token stop,
                         std::optional<std::string> owner = std::nullopt) {
  // The owner travels in the call's stamp, not in its parameters. Of the calls made here only
  // opening sets it; the others have already been matched to their owner by the route lookup.
  CallStamp stamp;
  stamp.client_owner = std::move(owner);
  return host.call(method, std::move(params), stamp, std::move(stop));
}

// Read, write, resize and close all reach the host through this one shape: a reference plus an
// operation made of a kind and its input.
TerminalAnswer resource_call(Host& host, const ResourceRef& ref, std::string_view kind, Json input,
                             std::stop_token stop) {
  return host_call(host, "resource",
                   Json{{"ref", rec::write_value(ref)}, {"operation", Json{{"kind", std::string(kind)}, {"input", std::move(input)}}}},
                   std::move(stop));
}

// The shared step of write, resize and end: the answer is not looked at.
TerminalAnswer terminal_operation(Host& host, std::string_view owner, const std::string& handle,
                                  const std::string& generation, std::string_view kind, Json input,
                                  std::stop_token stop) {
  // The lookup comes first, so a handle or generation that does not resolve for this owner stops
  // here and no operation is sent.
  auto ref = project_terminal_route(host, std::string(owner), handle, generation);
  if (!ref) return std::unexpected(std::move(ref).error());
  auto done = resource_call(host, *ref, kind, std::move(input), std::move(stop));
  if (!done) return std::unexpected(std::move(done).error());
  return Json{{"accepted", true}};
}

}  // namespace

TerminalAnswer client_terminal_open(Host& host, std::string_view owner, const TerminalOpenRequest& request,
                                    std::stop_token stop) {
  // Checked before the host is called, so a bad size never gets as far as opening a Terminal.
  if (auto sized = size_check(request.cols, request.rows); !sized) return std::unexpected(std::move(sized).error());
  // A request that names no computer is sent with an empty place.
  const Json answer = QIV_TRY(host_call(host, "project_terminal_open",
                                        Json{{"project", request.project_id},
                                             {"place", request.computer.value_or("")},
                                             {"cols", request.cols},
                                             {"rows", request.rows},
                                             {"big", request.copy_large_project}},
                                        std::move(stop), std::string(owner)));
  // The handle sits at ref, authority, route. If any link of that chain is missing it stays empty,
  // and the device is told to confirm the project copy instead of getting a Terminal it could not
  // name later.
  std::optional<std::string> handle;
  if (const Json* ref = Params(answer).find("ref")) {
    if (const Json* authority = Params(*ref).find("authority")) handle = text_at(*authority, "route");
  }
  if (!handle) return std::unexpected(ui_refusal("confirm the project copy in QIV Devirir"));
  const std::string computer = text_at(answer, "place").value_or(std::string(kThisComputer));
  // Generation, directory and the project's id and name are required, and a failure to read one
  // ends the request. History, cursor and the two flags fall back to empty text, "0" and false.
  auto generation = QIV_TRY(terminal_result_text(answer, "generation"));
  auto cwd = QIV_TRY(terminal_result_text(answer, "cwd"));
  const Json* project = Params(answer).find("project");
  // An absent project is read as an empty object, so it fails in the same check as a project
  // without an id.
  const Json no_project = Json::object();
  auto project_id = QIV_TRY(terminal_result_text(project ? *project : no_project, "id"));
  auto project_name = QIV_TRY(terminal_result_text(project ? *project : no_project, "name"));
  return Json{{"handle", std::move(*handle)},
              {"generation", std::move(generation)},
              {"cwd", std::move(cwd)},
              {"history", text_at(answer, "history").value_or("")},
              {"cursor", offset_at(answer, "cursor")},
              {"ended", true_at(answer, "ended")},
              {"reattached", true_at(answer, "reattached")},
              {"project",
               Json{{"id", std::move(project_id)}, {"name", std::move(project_name)}, {"computer", computer}, {"hasFolder", true}}},
              {"computer", computer}};
}

TerminalAnswer client_terminal_read(Host& host, std::string_view owner, const TerminalReadRequest& request,
                                    std::stop_token stop) {
  // The route is resolved before the offset is parsed, so with both wrong the route's error is the
  // one returned.
  auto ref = project_terminal_route(host, std::string(owner), request.handle, request.generation);
  if (!ref) return std::unexpected(std::move(ref).error());
  const std::uint64_t after = QIV_TRY(decimal_offset(request.after, "offset"));
  // The generation serves twice: to find the route, and again in the input of the read itself.
  const Json answer = QIV_TRY(resource_call(host, *ref, "terminal_read",
                                            Json{{"generation", request.generation}, {"after", after}}, std::move(stop)));
  auto generation = QIV_TRY(terminal_result_text(answer, "generation"));
  // Of the answer only the generation is required. Missing data reads as empty text, a missing
  // base or cursor as "0", and a missing flag as false.
  return Json{{"generation", std::move(generation)},
              {"data", text_at(answer, "data").value_or("")},
              {"base", offset_at(answer, "base")},
              {"cursor", offset_at(answer, "cursor")},
              {"gap", true_at(answer, "gap")},
              {"ended", true_at(answer, "ended")}};
}

TerminalAnswer client_terminal_write(Host& host, std::string_view owner, const TerminalWriteRequest& request,
                                     std::stop_token stop) {
  // The limit counts bytes, not characters. Size and sequence are both checked before the route
  // lookup, unlike the offset of a read.
  if (request.data.size() > kClientTerminalWriteBytes) return std::unexpected(ui_refusal("Terminal input is too large"));
  const std::uint64_t sequence = QIV_TRY(decimal_offset(request.sequence, "write sequence"));
  return terminal_operation(host, owner, request.handle, request.generation, "terminal_write",
                            Json{{"sequence", sequence}, {"data", request.data}}, std::move(stop));
}

TerminalAnswer client_terminal_resize(Host& host, std::string_view owner, const TerminalResizeRequest& request,
                                      std::stop_token stop) {
  // The same limits as at opening, again tested before the route is looked up.
  if (auto sized = size_check(request.cols, request.rows); !sized) return std::unexpected(std::move(sized).error());
  return terminal_operation(host, owner, request.handle, request.generation, "terminal_resize",
                            Json{{"cols", request.cols}, {"rows", request.rows}}, std::move(stop));
}

TerminalAnswer client_terminal_end(Host& host, std::string_view owner, const TerminalEndRequest& request,
                                   std::stop_token stop) {
  return terminal_operation(host, owner, request.handle, request.generation, "terminal_close", Json::object(),
                            std::move(stop));
}

}  // namespace qiv::ui
