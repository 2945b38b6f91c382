// The account's cloud runtime: started (created first when there is none)
// and given a runtime token named after this computer, opened in the
// desktop window, and the copy of a project into it with its progress.
//
// cloud_runtime_start reuses the stored token while the runtime accepts it;
// its callers hold runtime_open_lock, so two starts never overlap. The token
// goes only to an https address (http only to a loopback host).
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "app/cloud/cloud_client.hpp"
#include "qiv/ui/app/devirir_app.hpp"

namespace qiv::ui {
class HostEventHub;
}

namespace qiv::app {

inline constexpr std::string_view kCloudNotReady = "The cloud is not ready yet. Try again in a moment.";
inline constexpr std::string_view kCloudNotAnswering = "The cloud is not answering. Try again in a moment.";

struct CloudRuntimeStarted {
  std::string address;  // as the cloud gave it
  std::string token;
};

[[nodiscard]] std::expected<CloudRuntimeStarted, CloudError> cloud_runtime_start(const CloudClient& client,
                                                                                 std::stop_token stop = {});
// DELETE /v1/runtime/tokens/{name}; "not_found" and "no_runtime" count as
// done, "runtime_stopped" starts the runtime and asks once more.
[[nodiscard]] std::expected<void, CloudError> cloud_runtime_token_revoke(const CloudClient& client,
                                                                       std::string_view name,
                                                                       std::stop_token stop = {});
// {"name": name}.
Json runtime_token_request_body(std::string_view name);
// The computer's name (else "This computer") cut to 30 characters, a blank
// and the suffix.
std::string cloud_runtime_token_name(const CloudClient& client, std::string_view suffix);
// The suffix of `cloud-device` in the home folder, made (6 lower-case hex
// digits) when the file holds none.
std::string cloud_device_suffix(const CloudClient& client);

// Under the copy-state lock, raises a running copy's stop flag.
void cloud_copy_request_stop(const CloudClient& client);
// Whether a copy runs (a stop flag is present).
bool cloud_copy_running(const CloudClient& client);
// Numbers the report with the next seq, keeps it as the last, and publishes
// it as "devirir:cloud_copy".
void cloud_copy_report(const CloudClient& client, ui::HostEventHub* hub, Json progress);

[[nodiscard]] ui::DevirirResult devirir_cloud_place(const CloudClient& client, const ui::DevirirCallContext& context);
[[nodiscard]] ui::DevirirResult devirir_cloud_open(const CloudClient& client, const ui::DevirirCallContext& context,
                                     const Json& params);
[[nodiscard]] ui::DevirirResult devirir_cloud_copy(const CloudClient& client, const ui::DevirirCallContext& context,
                                     const Json& params);
[[nodiscard]] ui::DevirirResult devirir_cloud_copy_stop(const CloudClient& client);
[[nodiscard]] ui::DevirirResult devirir_cloud_copy_clear(const CloudClient& client);

}  // namespace qiv::app
