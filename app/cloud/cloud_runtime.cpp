/*
 * Brings the account's cloud runtime up, obtains a token it accepts and shows it in the window,
 * and connects the page to the copying of projects. Opening runs in a fixed order: find or create
 * the runtime, start it, probe the stored token, replace it if refused, greet the runtime, then
 * navigate. The state of a copy sits behind one lock in the client: a stop flag, present while a
 * copy runs, the last report and its sequence number. Reporting, stopping, clearing and the place
 * query all go through that lock.
 */
#include "app/cloud/cloud_runtime.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <sstream>

#include "app/cloud/cloud_copy.hpp"
#include "qiv/client/runtime_client.hpp"
#include "qiv/connect/connections/catalog.hpp"
#include "qiv/core/digest.hpp"
#include "qiv/core/json_lookup.hpp"
#include "qiv/core/text.hpp"
#include "qiv/core/utf8.hpp"
#include "qiv/runtime/engine/engine.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/event_hub.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/host/host.hpp"
#include "qiv/ui/places/remote/visit_page.hpp"

namespace qiv::app {

namespace {

using namespace std::chrono_literals;

// Given to the requests that create or start the runtime; the others pass no limit of their own.
constexpr std::chrono::milliseconds kStartLimit = 180s;
constexpr std::chrono::seconds kProbeDeadline{30};
constexpr std::chrono::seconds kProbeAttemptLimit{5};
constexpr std::chrono::seconds kProbePause{1};
constexpr std::size_t kTokenNameChars = 30;

bool has_code(const CloudError& error, std::string_view code) { return error.code && *error.code == code; }

// Accepts capitals too, although new suffixes are written in lower case. The cast matters because
// isxdigit is undefined for negative char values.
bool valid_suffix(std::string_view text) {
  if (text.size() != 6) return false;
  return std::ranges::all_of(text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// The three outcomes need different handling: a refused token is replaced, while silence only
// means asking again, since the token may still be good.
enum class Probe { accepted, refused, silent };

Probe probe_once(const CloudClient& client, const CloudRuntimeStarted& runtime, std::stop_token stop) {
  model::http::Request request{.method = "POST", .url = runtime.address + "/rpc", .headers = {},
                               .body = print_json(Json{{"method", "hello"}})};
  request.headers.add("Authorization", "Bearer " + runtime.token);
  request.headers.add("Content-Type", "application/json");
  // Works on a copy, so the short limit applies to the probe and not to the client's other
  // requests.
  model::http::Options options = *client.http;
  options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeAttemptLimit);
  auto response = model::http::send(request, options, std::move(stop));
  if (!response) return Probe::silent;
  if (response->status >= 200 && response->status <= 299) return Probe::accepted;
  if (response->status == 401) return Probe::refused;
  // Any other status, such as 503 from a runtime still coming up, says nothing about the token and
  // counts as silence.
  return Probe::silent;
}

// Steps 1 to 3: the runtime exists and runs; its address.
std::expected<std::string, CloudError> runtime_address(const CloudClient& client, std::stop_token stop) {
  auto looked = cloud_request(client, "GET", "/v1/runtime", std::nullopt, std::nullopt, stop);
  if (!looked) {
    // Only "no_runtime" leads to creation. Any other failure is returned, since it doesn't show
    // that the runtime is absent.
    if (!has_code(looked.error(), "no_runtime")) return std::unexpected(cloud_plain(std::move(looked).error()));
    auto created = cloud_request(client, "POST", "/v1/runtime", std::nullopt, kStartLimit, stop);
    // "runtime_exists" means that one has appeared since the lookup, which serves just as well.
    if (!created && !has_code(created.error(), "runtime_exists")) {
      return std::unexpected(cloud_plain(std::move(created).error()));
    }
  }
  // Sent whatever state the lookup found, because this answer supplies the address.
  auto started = cloud_request(client, "POST", "/v1/runtime/start", std::nullopt, kStartLimit, stop);
  if (!started) return std::unexpected(cloud_plain(std::move(started).error()));
  auto body = cloud_read_json(std::move(started));
  if (!body) return std::unexpected(std::move(body).error());
  auto url = json_text_member(*body, "url");
  if (!url) return std::unexpected(cloud_error(std::string(kCloudNotReady)));
  // The runtime token travels to this address: never in the clear to a
  // host on the network.
  if (!connect::oauth_address_allowed(*url)) return std::unexpected(cloud_error(std::string(kCloudNotReady)));
  return std::move(*url);
}

std::expected<std::string, CloudError> request_token(const CloudClient& client, std::string_view name,
                                                     std::stop_token stop) {
  auto asked = cloud_request(client, "POST", "/v1/runtime/tokens", runtime_token_request_body(name), std::nullopt, stop);
  // A token of this name already exists, so it is revoked and the request repeated once. A second
  // "token_exists" is returned as an error.
  if (!asked && has_code(asked.error(), "token_exists")) {
    if (auto revoked = cloud_runtime_token_revoke(client, name, stop); !revoked) {
      return std::unexpected(std::move(revoked).error());
    }
    asked = cloud_send(client, "POST", "/v1/runtime/tokens", runtime_token_request_body(name), stop);
  }
  if (!asked) return std::unexpected(cloud_plain(std::move(asked).error()));
  auto body = cloud_read_json(std::move(asked));
  if (!body) return std::unexpected(std::move(body).error());
  auto token = json_text_member(*body, "token");
  if (!token) return std::unexpected(cloud_error("QIV Cloud did not return a token. Try again."));
  return std::move(*token);
}

}  // namespace

Json runtime_token_request_body(std::string_view name) { return Json{{"name", name}}; }

std::string cloud_device_suffix(const CloudClient& client) {
  const auto path = client.home / "cloud-device";
  {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const auto read = text.str();
    // A missing file reads as empty text and fails the length test, so it is handled like a
    // damaged one. Surrounding whitespace is allowed: "a1b2c3" followed by a newline gives
    // "a1b2c3".
    if (valid_suffix(trim_unicode_whitespace(read))) return std::string(trim_unicode_whitespace(read));
  }
  std::array<unsigned char, 3> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Unpredictable enough for a name's suffix: the digest of this moment.
    const auto now = std::chrono::system_clock::now().time_since_epoch().count();
    const auto digest = sha256_bytes(std::to_string(now));
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  }
  // Two digits per byte keep leading zeros: 0x0a, 0xff, 0x03 give "0aff03". Without the padding
  // the text could fall short of the six characters that valid_suffix demands.
  const auto suffix = fmt::format("{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2]);
  // A suffix that cannot be kept is drawn again next time.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << suffix;
  return suffix;
}

std::string cloud_runtime_token_name(const CloudClient& client, std::string_view suffix) {
  const auto name = computer_name_from_env(cloud_env(client)).value_or(std::string(ui::kThisComputer));
  // Only the computer's name is cut, so the suffix that tells equally named computers apart always
  // survives. "Studio" with "0aff03" gives "Studio 0aff03"; the longest result is 30 + 1 + 6 = 37
  // characters.
  return std::string(first_chars(name, kTokenNameChars)) + " " + std::string(suffix);
}

std::expected<void, CloudError> cloud_runtime_token_revoke(const CloudClient& client, std::string_view name,
                                                           std::stop_token stop) {
  // The token name contains a blank and perhaps other characters with a meaning in a URL, so it is
  // encoded as a single path segment.
  const std::string path = "/v1/runtime/tokens/" + path_segment_encode(name);
  auto gone = cloud_request(client, "DELETE", path, std::nullopt, std::nullopt, stop);
  if (gone) return {};
  if (has_code(gone.error(), "not_found") || has_code(gone.error(), "no_runtime")) return {};
  if (!has_code(gone.error(), "runtime_stopped")) return std::unexpected(cloud_plain(std::move(gone).error()));
  auto started = cloud_request(client, "POST", "/v1/runtime/start", std::nullopt, kStartLimit, stop);
  if (!started) return std::unexpected(cloud_plain(std::move(started).error()));
  // Repeated once only: if the runtime has stopped again by now, the caller gets the error.
  auto again = cloud_send(client, "DELETE", path, std::nullopt, stop);
  if (!again) return std::unexpected(std::move(again).error());
  return {};
}

std::expected<CloudRuntimeStarted, CloudError> cloud_runtime_start(const CloudClient& client, std::stop_token stop) {
  // The address comes first because the probe of the stored token is sent there. On failure the
  // function returns before reading or changing any credential.
  CloudRuntimeStarted runtime{.address = QIV_TRY(runtime_address(client, stop)), .token = {}};
  std::optional<std::string> old_name;
  if (auto stored = cloud_runtime_credential_read(client)) {
    runtime.token = stored->token;
    const auto& clock = *client.seams->clock;
    // Set once before the loop, so the pauses and the slow attempts all count towards the same 30
    // seconds.
    const auto deadline = later(clock.now(), kProbeDeadline);
    for (;;) {
      const auto probed = probe_once(client, runtime, stop);
      if (probed == Probe::accepted) return runtime;
      if (probed == Probe::refused) break;
      // Tested after a silent probe, so at least one is made. If each takes its full 5 seconds,
      // probes start at 0, 6, 12, 18, 24 and 30, and the last ends the wait at about 35 seconds.
      // The stored token is kept, since silence is no refusal.
      if (clock.now() >= deadline || !clock.sleep_for(kProbePause, stop)) {
        return std::unexpected(cloud_error(std::string(kCloudNotAnswering)));
      }
    }
    old_name = stored->name;
  }
  const auto name = cloud_runtime_token_name(client, cloud_device_suffix(client));
  // Reached with an old name only after a refusal. A token under a different name, as after the
  // computer was renamed, would otherwise stay behind; one under the same name is dealt with by
  // request_token.
  if (old_name && *old_name != name) QIV_TRY(cloud_runtime_token_revoke(client, *old_name, stop));
  runtime.token = QIV_TRY(request_token(client, name, stop));
  // The name is kept beside the token so that a later start can revoke it even if the computer's
  // name has changed by then.
  if (auto put = client.secrets->put(kCloudRuntimeSecret, print_json(Json{{"name", name}, {"token", runtime.token}}));
      !put) {
    return std::unexpected(cloud_error(put.error().message));
  }
  return runtime;
}

void cloud_copy_request_stop(const CloudClient& client) {
  auto copy = client.copy->lock();
  // The flag is only raised here and the call doesn't wait for the copy to end. With no copy
  // running there is no flag and nothing happens.
  if (copy->stop) copy->stop->store(true);
}

bool cloud_copy_running(const CloudClient& client) { return client.copy->lock()->stop != nullptr; }

void cloud_copy_report(const CloudClient& client, ui::HostEventHub* hub, Json progress) {
  {
    // The number and the stored report change under one lock, so the last report always has the
    // highest number. The lock is released before publishing, which lets a listener call back into
    // the copy methods. Two reports may therefore be published out of order, and "seq" tells which
    // is newer.
    auto copy = client.copy->lock();
    copy->seq += 1;
    progress["seq"] = copy->seq;
    copy->last = progress;
  }
  if (hub != nullptr) hub->publish_ext("devirir:cloud_copy", std::move(progress));
}

ui::DevirirResult devirir_cloud_place(const CloudClient& client, const ui::DevirirCallContext& context) {
  std::optional<std::string> state;
  // If no runtime is offered or this account check is false, the cloud isn't asked and the page
  // gets "available" false without an error.
  if (client.runtime_offered && account::account_state_locked_get_b(*client.account)) {
    auto looked = cloud_request(client, "GET", "/v1/runtime", std::nullopt, std::nullopt, context.stop);
    std::optional<CloudError> failed;
    if (looked) {
      auto body = cloud_read_json(std::move(looked));
      if (body) {
        // An answer without a "state" text leaves this empty, and the place is then reported as
        // unavailable.
        state = json_text_member(*body, "state");
      } else {
        failed = std::move(body).error();
      }
    } else if (has_code(looked.error(), "no_runtime")) {
      // Having no runtime yet still counts as available, since opening creates one.
      state = "none";
    } else if (!has_code(looked.error(), "not_available")) {
      // "not_available" is an ordinary answer and not a failure: the state stays empty and no
      // error is shown.
      failed = std::move(looked).error();
    }
    if (failed) {
      if (failed->not_signed_in) return Json{{"available", false}};
      return Json{{"available", false}, {"error", failed->message}};
    }
  }
  Json last = client.copy->lock()->last;
  return Json{{"available", state.has_value()},
              {"state", state ? Json(*state) : Json()},
              {"copy", std::move(last)}};
}

ui::DevirirResult devirir_cloud_open(const CloudClient& client, const ui::DevirirCallContext& context,
                                     const Json& params) {
  std::optional<std::string> project;
  if (params.is_object() && params.contains("project") && params["project"].is_string()) {
    project = params["project"].get<std::string>();
  }
  // Held until the method returns, so a second open waits through the start, the token exchange
  // and the navigation of the first.
  auto held = client.runtime_open_lock->acquire(context.stop);
  if (!held) return std::unexpected(std::string(kCloudNotAnswering));
  auto runtime = cloud_runtime_start(client, context.stop);
  if (!runtime) return std::unexpected(runtime.error().message);
  if (project) {
    client::RuntimeClient opener(runtime->address, runtime->token);
    // A project that can't be opened only causes a warning, and the runtime is shown all the same.
    if (auto opened = opener.call("open_project", Json{{"id", *project}}, context.stop); !opened) {
      desktop_warning("cloud runtime: project " + *project + ": " + opened.error().full_text());
    }
  }
  // The details go to standard error, while the page gets one general sentence.
  const auto fail = [](std::string error) -> ui::DevirirResult {
    desktop_warning("cloud runtime: " + error);
    return std::unexpected(std::string(kCloudNotAnswering));
  };
  client::RuntimeClient greeter(runtime->address, runtime->token);
  // The greeting comes before the navigation, so the window isn't sent to a runtime that doesn't
  // answer with this token.
  if (auto hello = greeter.hello(context.stop); !hello) return fail(hello.error().full_text());
  std::string address = ui::remote_visit_address(greeter.base(), runtime->token);
  // The project id follows "#", a part of the address that browsers don't send to the server. It
  // is encoded so that its characters can't break the address.
  if (project) address += "#item=" + path_segment_encode(*project);
  if (auto shown = client.seams->navigate(address, greeter.address()); !shown) return fail(shown.error());
  return Json::object();
}

ui::DevirirResult devirir_cloud_copy(const CloudClient& client, const ui::DevirirCallContext& context,
                                     const Json& params) {
  std::string id;
  if (params.is_object() && params.contains("project") && params["project"].is_string()) {
    id = params["project"].get<std::string>();
  }
  if (!context.engine) return std::unexpected(std::string("There is no such project on this computer."));
  auto projects = store::store_project_list(*context.engine->store());
  if (!projects) return std::unexpected(projects.error().full_text());
  // Points into the list above, which must therefore stay alive and unchanged until the copy has
  // used the name.
  const Project* found = nullptr;
  for (const auto& project : *projects) {
    // A project with a parent is passed over even when its id matches, and the caller is told
    // there is no such project.
    if (project.id == id && !project.parent) {
      found = &project;
      break;
    }
  }
  if (found == nullptr) return std::unexpected(std::string("There is no such project on this computer."));
  auto folder = context.engine->project_workspace(found->id);
  if (!folder) return std::unexpected(folder.error().message());
  return cloud_copy_project(client, context.hub.get(), found->name, *folder, context.stop);
}

ui::DevirirResult devirir_cloud_copy_stop(const CloudClient& client) {
  cloud_copy_request_stop(client);
  return Json::object();
}

ui::DevirirResult devirir_cloud_copy_clear(const CloudClient& client) {
  auto copy = client.copy->lock();
  // While a copy runs its last report is kept, because the place query still has to show it.
  // Otherwise it becomes JSON null, and the sequence number carries on from where it was.
  if (!copy->stop) copy->last = nullptr;
  return Json::object();
}

}  // namespace qiv::app
