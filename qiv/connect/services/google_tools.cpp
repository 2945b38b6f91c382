/*
 * Turns an action name and its JSON input into one Google REST request, and trims the reply to a
 * small JSON result. A request runs from `call` through input checks and body building to `send`,
 * which goes out in the name of the account the adapter was made for. Input faults are returned
 * before `send`, so they cause no traffic. The result is later turned into readable text by a
 * stateless function that relies on the field names written here, so the two must change together.
 * A factory picks the adapter by service name, and registration hands that factory to the
 * connection tools.
 */
#include "qiv/connect/services/google_tools.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "qiv/connect/connections/connection_tools.hpp"
#include "qiv/connect/limits.hpp"
#include "qiv/connect/services/access.hpp"
#include "qiv/connect/services/input_rules.hpp"
#include "qiv/core/base64.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/runtime/harness/turn_handlers.hpp"

namespace qiv::connect {

namespace {


// An absent or non-text field reads as the empty text.
std::string text_field(const Json& input, std::string_view key) {
  // Input comes from a model and may be any JSON value; one that is not an object simply has no
  // fields.
  if (!input.is_object()) return {};
  const auto found = input.find(std::string(key));
  return found != input.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Keeps a missing or non-text field apart from one that is present but empty, which text_field
// merges. `create` needs the difference to pass on an empty `location` yet leave out an absent
// one.
std::optional<std::string> string_field(const Json& input, std::string_view key) {
  if (!input.is_object()) return std::nullopt;
  const auto found = input.find(std::string(key));
  if (found == input.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Returns a reference into `input`, so the input must outlive it. A missing key gives one shared
// null, which lets lookups be nested without a check at each level.
const Json& member(const Json& input, std::string_view key) {
  static const Json null_value;
  if (!input.is_object()) return null_value;
  const auto found = input.find(std::string(key));
  return found == input.end() ? null_value : *found;
}

// A Google start or end object: its dateTime, else its date.
std::string time_text(const Json& value) {
  // `dateTime` is tried first; an all-day event has just a `date`. With neither, the text is
  // empty.
  if (auto when = string_field(value, "dateTime")) return *when;
  return string_field(value, "date").value_or("");
}

// Starting from an explicit array makes an empty list come out as `[]` and not as null.
Json string_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& text : texts) out.push_back(text);
  return out;
}

// An instant that cannot be formatted gives the empty text instead of an error.
std::string utc_text(std::int64_t unix_nanos) {
  auto text = format_rfc3339(Timestamp::from_unix_nanos(unix_nanos));
  return text ? std::move(*text) : std::string();
}

// Without a description the key is left out, so the schema holds no null entry.
Json string_schema(std::optional<std::string_view> description = std::nullopt) {
  Json out{{"type", "string"}};
  if (description) out["description"] = *description;
  return out;
}

// Offers the model the array form alone, although email_address_list also reads one
// comma-separated text.
Json address_schema(std::optional<std::string_view> description = std::nullopt) {
  Json out{{"type", "array"}, {"items", Json{{"type", "string"}}}};
  if (description) out["description"] = *description;
  return out;
}

// What both adapters share: one account of one store, the sending of requests for it, and the
// store's clock and addresses.
class GoogleService : public runtime::ToolAdapter {
 public:
  GoogleService(SharedConnections store, std::string account_id)
      : store_(std::move(store)), account_id_(std::move(account_id)) {}

 protected:
  std::expected<Json, ToolError> send(const ServiceRequest& request, std::stop_token stop) const {
    // The error arrives as plain text and is wrapped as a tool error, which keeps a failed request
    // distinct from the `bad_input` errors of the checks made before it.
    auto reply = authorized_request(*store_, account_id_, request, std::move(stop));
    if (!reply) return std::unexpected(ToolError::tool(std::move(reply.error())));
    return std::move(*reply);
  }
  // Takes the time from the store's transport and not from the system, so a manual clock also
  // moves the default range of `events`.
  std::uint64_t now_ms() const { return store_->transport().clock->unix_ms(); }
  // An address set in the store for the service replaces the fallback; the tests use this to reach
  // a local server.
  std::string base(std::string_view service, std::string_view fallback) const {
    return store_->base_address(service, fallback);
  }

 private:
  SharedConnections store_;
  std::string account_id_;
};

// Picks the form by trying a date, then a time with its own offset, then a local time completed by
// `zone`. The order matters: a text that has an offset never carries `timeZone` as well.
std::expected<Json, ToolError> google_time(std::string_view raw, const std::optional<std::string>& zone) {
  const auto text = std::string(trim_unicode_whitespace(raw));
  // A check of shape alone: ten bytes with a dash at index 4, as in 2026-10-05. The size is
  // compared first, so index 4 exists.
  if (text.size() == 10 && text[4] == '-') return Json{{"date", text}};
  if (parse_rfc3339(text)) return Json{{"dateTime", text}};
  // The `T` is required even when a zone is given: 2026-10-05T15:00:00 with a zone passes,
  // 2026-10-05 15:00:00 is refused.
  if (zone && text.find('T') != std::string::npos) return Json{{"dateTime", text}, {"timeZone", *zone}};
  return std::unexpected(ToolError::bad_input(
      "calendar.create", fmt::format("`{}` needs an offset (2026-10-05T15:00:00-03:00) or a `time_zone`", text)));
}

// Both actions work on the same events collection, one by GET and one by POST.
class GoogleCalendarTools final : public GoogleService {
 public:
  using GoogleService::GoogleService;

  std::string namespace_name() const override { return "calendar"; }

  std::vector<runtime::ActionDescriptor> descriptors() const override {
    // The tier is `observe` because the action just reads; `calendar.create` below is `mutate`
    // because it writes and may send invitations.
    auto events = runtime::ActionDescriptor::make(
        "calendar.events", "list events on the person's calendar between two times (default: the next 7 days)",
        RiskTier::observe);
    events.input_schema = Json{{"type", "object"},
                               {"properties",
                                {{"from", string_schema("RFC 3339 time, e.g. 2026-10-05T00:00:00Z")},
                                 {"to", string_schema("RFC 3339 time")},
                                 {"query", string_schema("words to look for in events")}}}};
    auto create = runtime::ActionDescriptor::make(
        "calendar.create", "add an event to the person's calendar; invited people get an email", RiskTier::mutate);
    // The schema informs the caller but is not relied on: `create` checks title, start, end and
    // attendees again itself.
    create.input_schema = Json{
        {"type", "object"},
        {"required", Json::array({"title", "start", "end"})},
        {"properties",
         {{"title", string_schema()},
          {"start", string_schema("RFC 3339 time with offset (2026-10-05T15:00:00-03:00), or a date (2026-10-05) for all day")},
          {"end", string_schema("same form as start")},
          {"time_zone", string_schema("IANA zone (America/Sao_Paulo) when start and end have no offset")},
          {"description", string_schema()},
          {"location", string_schema()},
          {"attendees", address_schema("email addresses to invite")}}}};
    return {std::move(events), std::move(create)};
  }

  runtime::ToolResult call(std::string_view action, const Json& input,
                           const runtime::CallContext& context) const override {
    // Actions arrive with their full name, namespace included, and an unknown one is answered
    // without a request.
    if (action == "calendar.events") return events(input, context.stop);
    if (action == "calendar.create") return create(input, context.stop);
    return std::unexpected(ToolError::unknown_action(std::string(action)));
  }

 private:
  std::string events_url() const {
    return base(kGoogleCalendarService, kGoogleCalendarBase) + "/calendars/primary/events";
  }

  runtime::ToolResult events(const Json& input, std::stop_token stop) const {
    // Milliseconds to nanoseconds: 1'790'000'000'000 becomes 1.79e18, which fits a signed 64-bit
    // value (about 9.22e18).
    const auto now_ns = static_cast<std::int64_t>(now_ms()) * 1'000'000;
    // The `LL` makes the whole product 64-bit; 604'800 seconds times 1e9 is 6.048e14, far beyond
    // 32 bits.
    constexpr std::int64_t kWeekNs = 7LL * 24 * 3600 * 1'000'000'000;
    // Each bound has its own default. A missing `to` is a week after the clock's time, not a week
    // after a given `from`. Given texts are sent as they are, without being parsed here.
    const auto from = string_field(input, "from").value_or(utc_text(now_ns));
    const auto to = string_field(input, "to").value_or(utc_text(now_ns + kWeekNs));
    // `orderBy=startTime` is accepted by Google just together with `singleEvents=true`, which also
    // splits recurring events into their occurrences. One page of at most 50 is requested, and no
    // further page is fetched.
    ServiceRequest request{.method = "GET",
                           .url = events_url(),
                           .query = {{"timeMin", from},
                                     {"timeMax", to},
                                     {"singleEvents", "true"},
                                     {"orderBy", "startTime"},
                                     {"maxResults", "50"}},
                           .body = std::nullopt};
    // A blank query is dropped, since it names no words to look for. Any other is sent untrimmed.
    if (auto query = string_field(input, "query"); query && !trim_unicode_whitespace(*query).empty()) {
      request.query.emplace_back("q", *query);
    }
    auto reply = send(request, std::move(stop));
    if (!reply) return std::unexpected(std::move(reply.error()));
    Json listed = Json::array();
    // A reply without an `items` array counts as no events, not as a failure. The reference points
    // into `reply`, which stays alive through the loop.
    if (const auto& items = member(*reply, "items"); items.is_array()) {
      for (const auto& item : items) {
        std::vector<std::string> attendees;
        if (const auto& people = member(item, "attendees"); people.is_array()) {
          for (const auto& person : people) {
            // An attendee entry without an `email` text is skipped, so the list may be shorter
            // than Google's.
            if (auto email = string_field(person, "email")) attendees.push_back(std::move(*email));
          }
        }
        // `id` is copied as it stands and is null when absent; the other fields fall back to a
        // text or an empty list, so a reader can rely on their type.
        listed.push_back(Json{{"id", member(item, "id")},
                              {"title", string_field(item, "summary").value_or("(no title)")},
                              {"start", time_text(member(item, "start"))},
                              {"end", time_text(member(item, "end"))},
                              {"location", text_field(item, "location")},
                              {"attendees", string_array(attendees)}});
      }
    }
    // The bounds really used are returned with the events, so the summary can name the range even
    // when both were defaults.
    return runtime::ToolOutput::of(Json{{"from", from}, {"to", to}, {"events", std::move(listed)}});
  }

  // Checks run in the order title, start, end, attendees, and the first fault is the one reported.
  runtime::ToolResult create(const Json& input, std::stop_token stop) const {
    auto title = one_line_text("calendar.create", "title", text_field(input, "title"));
    if (!title) return std::unexpected(std::move(title.error()));
    // An absent, non-text or blank title has become the empty text by now, so this one check
    // covers all three.
    if (title->empty()) return std::unexpected(ToolError::bad_input("calendar.create", "an event needs a `title`"));
    // One zone serves both ends, and google_time applies it just to an end that has no offset.
    const auto zone = string_field(input, "time_zone");
    auto start = google_time(text_field(input, "start"), zone);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = google_time(text_field(input, "end"), zone);
    if (!end) return std::unexpected(std::move(end.error()));
    auto attendees = email_address_list("calendar.create", member(input, "attendees"));
    if (!attendees) return std::unexpected(std::move(attendees.error()));

    Json body{{"summary", *title}, {"start", std::move(*start)}, {"end", std::move(*end)}};
    // Sent whenever it is a text, even an empty one; the same holds for `location`.
    if (auto description = string_field(input, "description")) body["description"] = std::move(*description);
    if (auto location = string_field(input, "location")) body["location"] = std::move(*location);
    // With nobody invited the key is left out of the body altogether.
    if (!attendees->empty()) {
      Json invited = Json::array();
      for (const auto& address : *attendees) invited.push_back(Json{{"email", address}});
      body["attendees"] = std::move(invited);
    }
    // Invitation mails are asked for just when someone is invited. `attendees` is still intact
    // here, because the body was built from copies of the addresses.
    auto reply = send(ServiceRequest{.method = "POST",
                                     .url = events_url(),
                                     .query = {{"sendUpdates", attendees->empty() ? "none" : "all"}},
                                     .body = std::move(body)},
                      std::move(stop));
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Start, end, id and link are what Google answered, while title and attendees are the cleaned
    // input.
    return runtime::ToolOutput::of(Json{{"created", true},
                                        {"id", member(*reply, "id")},
                                        {"link", member(*reply, "htmlLink")},
                                        {"title", *title},
                                        {"start", time_text(member(*reply, "start"))},
                                        {"end", time_text(member(*reply, "end"))},
                                        {"attendees", string_array(*attendees)}});
  }
};

// Has a single action; its work is to turn the input into one MIME message, which is all Gmail
// receives.
class GmailTools final : public GoogleService {
 public:
  using GoogleService::GoogleService;

  std::string namespace_name() const override { return "mail"; }

  std::vector<runtime::ActionDescriptor> descriptors() const override {
    auto send_action =
        runtime::ActionDescriptor::make("mail.send", "send an email from the person's account", RiskTier::mutate);
    send_action.input_schema = Json{{"type", "object"},
                                    {"required", Json::array({"to", "subject", "body"})},
                                    {"properties",
                                     {{"to", address_schema("email addresses")},
                                      {"cc", address_schema()},
                                      {"subject", string_schema()},
                                      {"body", string_schema("plain text")}}}};
    return {std::move(send_action)};
  }

  runtime::ToolResult call(std::string_view action, const Json& input,
                           const runtime::CallContext& context) const override {
    if (action != "mail.send") return std::unexpected(ToolError::unknown_action(std::string(action)));
    auto to = email_address_list("mail.send", member(input, "to"));
    if (!to) return std::unexpected(std::move(to.error()));
    if (to->empty()) return std::unexpected(ToolError::bad_input("mail.send", "`to` needs an address"));
    // An absent `cc` reads as null, which email_address_list takes as an empty list.
    auto cc = email_address_list("mail.send", member(input, "cc"));
    if (!cc) return std::unexpected(std::move(cc.error()));
    // The subject becomes a header line, where a line break would end the header early. An empty
    // subject is allowed.
    auto subject = one_line_text("mail.send", "subject", text_field(input, "subject"));
    if (!subject) return std::unexpected(std::move(subject.error()));
    // A missing `body` is sent as an empty one. The recipients travel in the message's own To and
    // Cc headers, so the request names them nowhere else.
    const auto raw = mime_message_raw(mime_message(*to, *cc, *subject, text_field(input, "body")));
    auto reply = send(ServiceRequest{.method = "POST",
                                     .url = base(kGoogleMailService, kGmailBase) + "/users/me/messages/send",
                                     .query = {},
                                     .body = Json{{"raw", raw}}},
                      context.stop);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return runtime::ToolOutput::of(
        Json{{"sent", true}, {"id", member(*reply, "id")}, {"to", string_array(*to)}, {"subject", *subject}});
  }
};

// The addresses joined by ", ". An empty one is nothing to show, so it is
// left out with its separator.
std::string joined_addresses(const std::vector<std::string>& addresses) {
  // The views point into `addresses`, so they must not outlive this call; the joined text is a
  // string of its own.
  std::vector<std::string_view> shown;
  for (const auto& address : addresses) {
    if (!address.empty()) shown.push_back(address);
  }
  return join_texts(shown, ", ");
}

// The texts of a result's array as joined_addresses joins them; other
// elements left out.
std::string joined_texts(const Json& value) {
  std::vector<std::string> texts;
  if (value.is_array()) {
    for (const auto& each : value) {
      if (each.is_string()) texts.push_back(each.get<std::string>());
    }
  }
  return joined_addresses(texts);
}

// What connection_result_render shows of a result.
std::optional<runtime::harness::Summary> connection_result_summary(std::string_view action, const Json& result) {
  // Reads the results made by `events`, `create` and `call` by field name. Returning nothing means
  // there is no summary for that action or shape.
  runtime::harness::Summary out;
  if (action == "calendar.events") {
    const auto& events = member(result, "events");
    if (!events.is_array()) return std::nullopt;
    // The count is of all events in the result, even when fewer are listed below it.
    out.text = fmt::format("{} event(s) from {} to {}", events.size(), text_field(result, "from"),
                           text_field(result, "to"));
    // With a limit of 25, 30 events give 25 lines and the closing hint; exactly 25 give no hint.
    const auto shown = std::min(events.size(), kListedCalendarEvents);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& event = events[i];
      out.text += fmt::format("\n- {} to {}: {}", text_field(event, "start"), text_field(event, "end"),
                              text_field(event, "title"));
      if (auto place = text_field(event, "location"); !place.empty()) out.text += fmt::format(" ({})", place);
    }
    if (events.size() > kListedCalendarEvents) out.text += "\n(more: get_evidence on this result, path \"events\")";
    return out;
  }
  if (action == "calendar.create") {
    out.text = fmt::format("added \"{}\", {} to {}", text_field(result, "title"), text_field(result, "start"),
                           text_field(result, "end"));
    if (auto invited = joined_texts(member(result, "attendees")); !invited.empty()) out.text += ", invited " + invited;
    // The link is handed over as an identifier and does not appear in the text.
    out.identifiers.push_back(text_field(result, "link"));
    return out;
  }
  if (action == "mail.send") {
    out.text = fmt::format("sent \"{}\" to {}", text_field(result, "subject"), joined_texts(member(result, "to")));
    return out;
  }
  return std::nullopt;
}

// Standard base64 cut into lines of 76, each ending in CRLF.
std::string base64_lines(std::string_view bytes) {
  const auto encoded = base64_encode(bytes);
  std::string out;
  // 76 characters encode 57 bytes. A body of 58 bytes encodes to 80 characters, so it gives lines
  // of 76 and 4; an empty body gives no line at all.
  for (std::size_t at = 0; at < encoded.size(); at += 76) {
    out += encoded.substr(at, 76);
    out += "\r\n";
  }
  return out;
}

}  // namespace

// Addresses and an ASCII subject are written into the headers unchanged, so the caller must have
// made sure they hold no line break.
std::string mime_message(const std::vector<std::string>& to, const std::vector<std::string>& cc,
                         std::string_view subject, std::string_view body) {
  // The cast is needed where `char` is signed: bytes from 128 up would be negative there and pass
  // as ASCII.
  const bool ascii = std::ranges::all_of(subject, [](char c) { return static_cast<unsigned char>(c) < 128; });
  std::string out = "To: " + joined_addresses(to) + "\r\n";
  // Tested after joining, so a list of nothing but empty addresses yields no Cc header either.
  if (const auto copies = joined_addresses(cc); !copies.empty()) out += "Cc: " + copies + "\r\n";
  // A non-ASCII subject is written whole as a base64 encoded word: "Olá" becomes
  // =?UTF-8?B?T2zDoQ==?=.
  out += "Subject: " + (ascii ? std::string(subject) : "=?UTF-8?B?" + base64_encode(subject) + "?=") + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: base64\r\n";
  // The blank line ends the headers and must be there even when the body is empty.
  out += "\r\n";
  out += base64_lines(body);
  return out;
}

// Encodes the finished message a second time; the body inside is already base64.
std::string mime_message_raw(std::string_view message) { return base64url_encode(message); }

// Names are compared exactly, case included. Callers must be ready for a null pointer.
std::shared_ptr<runtime::ToolAdapter> service_tools_for(std::string_view service, SharedConnections store,
                                                        std::string account_id) {
  if (service == kGoogleCalendarService) {
    return std::make_shared<GoogleCalendarTools>(std::move(store), std::move(account_id));
  }
  if (service == kGoogleMailService) return std::make_shared<GmailTools>(std::move(store), std::move(account_id));
  return nullptr;
}

void connection_services_register() {
  for (const auto service : {kGoogleCalendarService, kGoogleMailService}) {
    // Capturing the view is sound because it refers to a string literal, which lives as long as
    // the program.
    connection_service_register(std::string(service), [service](const SharedConnections& store, const std::string& id) {
      return service_tools_for(service, store, id);
    });
  }
}

std::shared_ptr<const runtime::harness::TurnHandler> connection_result_render() {
  // The handler wraps a plain function, so it carries no account or store and can present any
  // stored result.
  return runtime::harness::turn_handler_of(&connection_result_summary);
}

}  // namespace qiv::connect
