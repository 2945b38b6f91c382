// The tools a connected Google account brings: `calendar.events` and
// `calendar.create` on its primary calendar, `mail.send` from its mailbox,
// the factory that makes them by service name, and the presenter of their
// results.
//
//   connection_services_register();   // once, before the first turn
//   auto tools = service_tools_for("google.mail", store, account.id);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/connect/connections/store.hpp"
#include "qiv/runtime/engine/adapter.hpp"
#include "qiv/runtime/harness/evidence.hpp"

namespace qiv::connect {

inline constexpr std::string_view kGoogleCalendarService = "google.calendar";
inline constexpr std::string_view kGoogleMailService = "google.mail";
inline constexpr std::string_view kGoogleCalendarBase = "https://www.googleapis.com/calendar/v3";
inline constexpr std::string_view kGmailBase = "https://gmail.googleapis.com/gmail/v1";

// The adapter of an exactly named service for the account; none for any other name.
std::shared_ptr<runtime::ToolAdapter> service_tools_for(std::string_view service, SharedConnections store,
                                                        std::string account_id);

// Registers service_tools_for for both Google services with the connection tools.
void connection_services_register();

// The text of a `calendar.events`, `calendar.create` or `mail.send` result;
// none for other actions.
std::shared_ptr<const runtime::harness::TurnHandler> connection_result_render();

// The message as Gmail takes it: headers with CRLF, the body in base64 lines
// of 76, all of it in unpadded base64url.
std::string mime_message(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                         std::string_view subject, std::string_view body);
std::string mime_message_raw(std::string_view message);

}  // namespace qiv::connect
