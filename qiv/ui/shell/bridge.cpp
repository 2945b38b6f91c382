#include "qiv/ui/shell/bridge.hpp"

#include <sys/random.h>

#include <array>
#include <span>

#include "qiv/core/digest.hpp"
#include "qiv/core/error.hpp"
#include "qiv/ui/shell/computer_commands.hpp"

namespace qiv::ui::shell {
namespace {

std::string string_member(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Compared in full whatever the first difference, so the time taken says
// nothing of how much of a guess was right.
bool same_secret(std::string_view given, std::string_view secret) {
  if (given.size() != secret.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < given.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ secret[i]);
  return differ == 0;
}

}  // namespace

std::string bridge_envelope(const CallResult& result) {
  if (result) return print_json(Json{{"ok", true}, {"result", *result}});
  return print_json(Json{{"ok", false}, {"error", result.error().full_text()}});
}

std::string bridge_secret() {
  std::array<std::uint8_t, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      fatal("the system gave no random bytes for the window's secret");
    }
    filled += static_cast<std::size_t>(got);
  }
  return to_hex(std::span<const std::uint8_t>(bytes));
}

WindowBridge::WindowBridge(Parts parts) : parts_(std::move(parts)) {}

WindowBridge::~WindowBridge() {
  stop();
  join();
}

bool WindowBridge::receive(std::string_view message, bool own_page, Reply reply) {
  if (!own_page || stop_.stop_requested()) return false;
  auto parsed = parse_json(message);
  if (!parsed || !parsed->is_object()) return false;
  const Json& m = *parsed;
  if (!same_secret(string_member(m, "secret"), parts_.secret)) return false;
  const std::string kind = string_member(m, "kind");
  if (kind == "call") {
    std::string method = string_member(m, "method");
    Json params = Json::object();
    if (auto it = m.find("params"); it != m.end()) params = *it;
    if (method == "quit") {
      reply(bridge_envelope(Json(nullptr)));
      parts_.quit();
      return true;
    }
    start_call(std::move(method), std::move(params), std::move(reply));
    return true;
  }
  if (kind == "notify") {
    if (!parts_.notify) return false;
    reply(bridge_envelope(Json(nullptr)));
    parts_.notify(string_member(m, "title"), string_member(m, "body"));
    return true;
  }
  if (kind == "subscribe") {
    const auto it = m.find("id");
    if (it == m.end() || !it->is_number_unsigned()) return false;
    start_subscription(it->get<std::uint64_t>(), std::move(reply));
    return true;
  }
  return false;
}

void WindowBridge::spawn(std::function<void(std::stop_token)> body, std::stop_token extra) {
  std::lock_guard lock(mutex_);
  // Finished workers are joined here, so a long session keeps no more
  // threads than it has calls and subscriptions under way.
  std::erase_if(workers_, [](Worker& worker) { return worker.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Each worker ends on the bridge's stop or on `extra`, whichever comes first.
  workers_.push_back(Worker{
      done, std::jthread([body = std::move(body), all = stop_.get_token(), extra, done](std::stop_token own) {
        {
          std::stop_source either;
          std::stop_callback a(all, [&] { either.request_stop(); });
          std::stop_callback b(extra, [&] { either.request_stop(); });
          std::stop_callback c(own, [&] { either.request_stop(); });
          body(either.get_token());
        }
        done->store(true);
      })});
}

void WindowBridge::start_call(std::string method, Json params, Reply reply) {
  CallStamp stamp;
  stamp.dictation_owner = "window:" + parts_.label;
  stamp.person = true;
  spawn(
      [this, method = std::move(method), params = std::move(params), stamp = std::move(stamp),
       reply = std::move(reply), alive = alive_](std::stop_token stop) mutable {
        auto command = computer_command(method, parts_.label, parts_.computer.get(), stop);
        auto result = command ? std::move(*command) : parts_.call(method, std::move(params), stamp, stop);
        if (stop.stop_requested()) return;
        parts_.post([alive, reply = std::move(reply), envelope = bridge_envelope(result)]() mutable {
          if (alive->load()) reply(std::move(envelope));
        });
      },
      std::stop_token());
}

void WindowBridge::start_subscription(std::uint64_t id, Reply reply) {
  // Subscribed before the page hears it is: nothing published after the
  // answer can be missed.
  auto rx = std::make_shared<BroadcastReceiver<HostEvent>>(parts_.hub->subscribe());
  std::stop_token page;
  {
    std::lock_guard lock(mutex_);
    page = page_.get_token();
  }
  reply(bridge_envelope(Json(nullptr)));
  spawn(
      [this, id, rx, page, alive = alive_](std::stop_token stop) {
        auto deliver = [&](std::string event) {
          parts_.post([this, alive, page, id, event = std::move(event)]() mutable {
            if (alive->load() && !page.stop_requested()) parts_.deliver(id, std::move(event));
          });
        };
        for (;;) {
          auto got = rx->recv(stop);
          if (auto* event = std::get_if<HostEvent>(&got)) {
            deliver(print_json(**event));
          } else if (std::holds_alternative<recv::Lagged>(got)) {
            deliver(R"({"kind":"resync"})");
          } else {
            return;  // the hub closed, or the page or the window went
          }
        }
      },
      page);
}

void WindowBridge::page_gone() {
  std::lock_guard lock(mutex_);
  page_.request_stop();
  page_ = std::stop_source();
}

void WindowBridge::stop() {
  alive_->store(false);
  stop_.request_stop();
}

void WindowBridge::join() {
  std::vector<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

}  // namespace qiv::ui::shell

namespace qiv::ui::shell {

std::string bridge_script(std::string_view secret, std::string_view handler, std::string_view page_scheme) {
  // Runs before any script of the page. The secret and the handler stay in
  // this closure: the page gets two functions, and a frame of another
  // origin can reach neither them nor the secret.
  constexpr std::string_view body = R"JS((() => {
  if (window.top !== window || window.location.protocol !== '@SCHEME@:') return;
  const secret = '@SECRET@';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['@HANDLER@'];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const send = (message) => post(JSON.stringify(Object.assign({secret}, message))).then((text) => {
    const answer = JSON.parse(text);
    if (answer.ok === true) return answer.result;
    throw String(answer.error);
  });
  const channels = new Map();
  let next = 1;
  const fixed = (name, value) =>
    Object.defineProperty(window, name, {value, writable: false, configurable: false, enumerable: false});
  fixed('qiv_call', (request) => {
    const {method, params} = request || {};
    return send({kind: 'call', method: String(method), params: params === undefined ? {} : params});
  });
  fixed('qiv_subscribe', (request) => {
    const channel = request && request.channel;
    if (typeof channel !== 'function') return Promise.reject('qiv_subscribe needs a channel function');
    const id = next++;
    channels.set(id, channel);
    return send({kind: 'subscribe', id}).then(() => undefined, (error) => {
      channels.delete(id);
      throw error;
    });
  });
  fixed('__qiv_event', (id, event) => {
    const channel = channels.get(id);
    if (channel) channel(event);
  });
})();
)JS";
  std::string script(body);
  auto put = [&](std::string_view mark, std::string_view value) {
    for (auto at = script.find(mark); at != std::string::npos; at = script.find(mark, at + value.size())) {
      script.replace(at, mark.size(), value);
    }
  };
  put("@SCHEME@", page_scheme);
  put("@SECRET@", secret);
  put("@HANDLER@", handler);
  return script;
}

}  // namespace qiv::ui::shell
