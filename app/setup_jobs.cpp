/*
 * Turns a page's request into a job, runs it on a thread of its own and tells the page how it
 * goes. `run` parses the request, enters a stop source in `table_` under the new id and starts
 * `job_main`, which runs a command, pulls a model or starts the server. Progress and the final
 * event go through `report`, which stays silent once the id has left the table. `cancel` takes the
 * id out and asks the thread to stop, so `mutex_` and the table decide together who has the last
 * word.
 */
#include "app/setup_jobs.hpp"

#include <cmath>
#include <limits>
#include <thread>
#include <utility>

#include "app/desktop_methods.hpp"
#include "qiv/connect/accounts/account_store.hpp"
#include "qiv/core/limited_stop.hpp"
#include "qiv/core/text.hpp"
#include "qiv/model/backends/cli_tools.hpp"
#include "qiv/model/backends/ollama.hpp"
#include "qiv/model/catalog/codex_models.hpp"
#include "qiv/model/key_source.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/os/process.hpp"
#include "qiv/ui/host/host.hpp"

namespace qiv::app {

namespace {

constexpr std::string_view kCancelled = "Sign-in cancelled.";
// Shown when a command exits with an error without having printed a line that is not blank.
constexpr std::string_view kDefaultFailure = "it stopped with an error";  // setup_failure_default_text
constexpr std::string_view kNotFinished = "Sign-in did not finish. Try again.";
constexpr std::chrono::seconds kIdentityLimit{6};  // asking a Codex sign-in who it is

// Any split that does not give exactly one piece counts: "qwen3 4b" gives two and is refused as a
// model name.
bool has_unicode_whitespace(std::string_view text) { return split_unicode_whitespace(text).size() != 1; }

// The fields shared by the events of all kinds of job. `pull_ollama` adds "percent" to its
// progress events afterwards; the others go without that key.
Json job_event(std::uint64_t id, std::string_view state, std::string_view text) {
  Json event = Json::object();
  event["id"] = id;
  event["state"] = state;
  event["text"] = text;
  return event;
}

// Gives an empty text for a status outside the table, and the caller then leaves out the space
// too: 404 reads "404 Not Found", while 418 reads just "418".
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Without a HOME the prefix becomes "./.local", relative to the working folder.
std::string install_prefix(const SetupSettings& settings, const model::Environment& env) {
  if (settings.install_prefix) return settings.install_prefix->string();
  return env.text("HOME").value_or(".") + "/.local";
}

// The percent of a progress line: completed / total * 100, the fraction
// dropped, held at the largest 64-bit value; none without a positive total.
std::optional<std::int64_t> pull_percent(const Json& line) {
  // With completed 2 and total 3 the result is 66; with completed 1 and total 4 it is 25.
  const auto completed = line.find("completed");
  const auto total = line.find("total");
  if (completed == line.end() || total == line.end() || !completed->is_number() || !total->is_number()) {
    return std::nullopt;
  }
  const double t = total->get<double>();
  // Written as a negation so that a NaN is turned away together with zero and negative totals,
  // before the division.
  if (!(t > 0)) return std::nullopt;
  const double percent = std::trunc(completed->get<double>() / t * 100.0);
  // The bound is 2^63, the first double too large for the type. Converting a value outside the
  // range to an integer is undefined behaviour, so both ends are held before the cast.
  if (percent >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (percent <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(percent);
}

}  // namespace

std::string terminal_text_clean(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Dropped without a replacement, so a progress line redrawn in place runs together: "10%\r20%"
    // becomes "10%20%".
    if (c == '\r') continue;
    if (c != '\x1b') {
      out.push_back(c);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '[') {
      // Skips parameters up to the first ASCII letter: in ESC "[32mOK" the scan passes "32", stops
      // at "m", and the loop goes on with "O". A sequence that never reaches a letter swallows the
      // rest of the text.
      std::size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
      i = j;  // the letter, or past the end
    }
    // Any other escape is dropped alone; the next character goes on as usual.
  }
  return out;
}

// Starts nothing; it only decides what would run. Programs for signing in and for the server are
// looked up here, so a missing one is refused in the answer to the call and not through a later
// event.
std::expected<SetupJob, std::string> setup_job_parse(std::string_view job, std::string_view model,
                                                     const SetupSettings& settings) {
  const model::Environment& env = settings.env ? *settings.env : model::process_environment();
  if (job == "install_claude" || job == "install_codex") {
    // npm itself is not looked up, unlike the programs below; if it is missing, that shows when
    // the job runs.
    return CommandJob{{settings.npm, "install", "--global", "--prefix", install_prefix(settings, env), "--no-fund",
                       "--no-audit", job == "install_claude" ? settings.claude_package : settings.codex_package}};
  }
  if (job == "login_claude" || job == "login_codex") {
    const auto tool = job == "login_claude" ? model::CliTool::claude : model::CliTool::codex;
    auto found = model::cli_tool_locate(tool, env);
    if (!found) return std::unexpected(std::string(model::cli_tool_label(tool)) + " is not installed yet");
    if (tool == model::CliTool::claude) return CommandJob{{found->string(), "auth", "login", "--claudeai"}};
    return CommandJob{{found->string(), "login"}};
  }
  if (job == "pull_ollama") {
    // `model` matters to this job alone; the others ignore it.
    if (model.empty() || has_unicode_whitespace(model)) return std::unexpected(std::string("which model?"));
    return PullOllamaJob{std::string(model)};
  }
  if (job == "start_ollama") {
    // The search uses the PATH of the settings' environment, and the job keeps the path found, so
    // it is not searched for again when the job starts.
    auto found = os::find_program(settings.ollama_program, env.text("PATH"));
    if (!found) return std::unexpected(std::string("Ollama is not installed yet. Use Get Ollama first."));
    return StartOllamaJob{*found};
  }
  return std::unexpected("unknown job `" + std::string(job) + "`");
}

// What one job needs while it runs, shared by `run` and the job's thread. The account is the value
// read when the job was started; the thread works with it and does not look it up again.
struct SetupJobs::Running {
  std::uint64_t id = 0;
  SetupJob job;
  std::optional<model::ModelAccount> account;
  JobPublish publish;
  std::stop_token stop;
};

// `settings_.env` is borrowed and job threads read it too, so it has to outlive the jobs as well
// as this object.
const model::Environment& SetupJobs::env() const {
  return settings_.env ? *settings_.env : model::process_environment();
}

// Asked anew at each call and possibly null, which callers check. `run_command` therefore keeps
// the pointer it got, so an account is taken from and given back to the same object.
std::shared_ptr<const model::ModelAccounts> SetupJobs::accounts() const {
  return settings_.accounts ? settings_.accounts : model::model_accounts();
}

// A snapshot in ascending order; a job may end before the caller looks at it.
std::vector<std::uint64_t> SetupJobs::running() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> ids;
  for (const auto& [id, stop] : table_) ids.push_back(id);
  return ids;
}

// Checks what can be refused on the caller's thread and returns the refusal. Once the thread has
// started, success and failure travel as events.
ui::DevirirResult SetupJobs::run(const Json& params, JobPublish publish) {
  // Taken before the checks, and atomic, so calls made at the same time get different ids.
  const std::uint64_t id = ++counter_;
  auto job = QIV_TRY(setup_job_parse(page_text_param(params, "job"), page_text_param(params, "model"), settings_));
  const std::string job_name = page_text_param(params, "job");
  std::optional<model::ModelAccount> account;
  if (const std::string account_id = page_text_param(params, "account"); !account_id.empty()) {
    auto source = accounts();
    if (!source) return std::unexpected(std::string("This account was removed."));
    // Two layers come back: an error when the lookup failed, and an empty value when there is no
    // such account.
    auto found = source->find(account_id);
    if (!found) return std::unexpected(found.error().message);
    if (!*found) return std::unexpected(std::string("This account was removed."));
    // An account in any other state is left alone, so a stray request cannot sign someone else in
    // over one that is in use.
    if ((*found)->state != model::AccountState::reconnecting) {
      return std::unexpected(std::string("Reconnect this account before signing in."));
    }
    // A "claude" account goes with "login_claude" and nothing else; an install or the other tool's
    // sign-in is refused.
    if (job_name != "login_" + (*found)->provider) {
      return std::unexpected(std::string("This step does not sign in to that account."));
    }
    account = std::move(**found);
  }

  auto running = std::make_shared<Running>(Running{
      .id = id, .job = std::move(job), .account = std::move(account), .publish = std::move(publish), .stop = {}});
  {
    std::lock_guard lock(mutex_);
    std::stop_source stop;
    // The token shares its state with the source in the table, so a stop requested by `cancel`
    // still reaches the thread after the entry is erased.
    running->stop = stop.get_token();
    table_.insert_or_assign(id, std::move(stop));
    // The job reports under this lock, so it finds its entry even when it
    // ends at once.
    std::thread([self = shared_from_this(), running] { self->job_main(running); }).detach();
  }
  // The thread is already free to report, so events for this id may go out before the page has
  // read the answer.
  return Json{{"id", id}};
}

ui::DevirirResult SetupJobs::cancel(const Json& params, const JobPublish& publish) {
  const Json* id = params.is_object() && params.contains("id") ? &params["id"] : nullptr;
  // The sign is tested only for numbers held as signed: reading a very large unsigned id as a
  // signed one could make it look negative. Thus -1, 1.5 and "7" are refused, and 7 passes either
  // way.
  if (id == nullptr || !id->is_number_integer() || (!id->is_number_unsigned() && id->get<std::int64_t>() < 0)) {
    return std::unexpected(std::string("Which sign-in?"));
  }
  const auto job_id = id->get<std::uint64_t>();
  {
    std::lock_guard lock(mutex_);
    if (auto it = table_.find(job_id); it != table_.end()) {
      // Stopping and erasing happen under one lock, so a report by the job comes wholly before
      // this or finds no entry.
      it->second.request_stop();
      table_.erase(it);
    }
  }
  // Sent after the lock is released. By now `report` drops whatever the job still has to say, so
  // this stays its final event.
  publish(job_event(job_id, "failed", kCancelled));
  return Json::object();
}

// Publishes with the lock held, so a cancel cannot slip in between the check and the event.
// `publish` must therefore not call back into this object: the mutex is not recursive and the
// thread would block on itself.
void SetupJobs::report(const Running& job, Json payload, bool last) {
  std::lock_guard lock(mutex_);
  auto it = table_.find(job.id);
  if (it == table_.end()) return;  // cancelled: nothing more is said
  job.publish(std::move(payload));
  if (last) table_.erase(it);
}

void SetupJobs::job_main(std::shared_ptr<Running> job) {
  // Starts out as success; the branches below replace it only with their own outcome.
  std::expected<void, std::string> result;
  if (std::holds_alternative<CommandJob>(job->job)) {
    result = run_command(*job);
  } else if (const auto* pull = std::get_if<PullOllamaJob>(&job->job)) {
    result = pull_ollama(*job, pull->model);
  } else {
    // Nothing reads the server's output, so it goes to null, and the server is not tied to the
    // life of this process.
    os::Command serve{.program = std::get<StartOllamaJob>(job->job).program.string(),
                      .args = {"serve"},
                      .stdout_mode = os::Stdio::null,
                      .stderr_mode = os::Stdio::null,
                      .die_with_parent = false};
    auto started = os::Child::start(serve);
    if (started) {
      // Lets go of the child so that it is not ended with this scope. "done" then means that the
      // process started, not that the server answers yet.
      started->detach();
    } else {
      result = std::unexpected(started.error().message);
    }
  }
  report(*job, result ? job_event(job->id, "done", "") : job_event(job->id, "failed", result.error()), true);
}

// Early returns lean on the destructors. `child` is declared after `use_end` and so goes first:
// the process group is ended before the account is given back to others.
std::expected<void, std::string> SetupJobs::run_command(Running& job) {
  const auto& argv = std::get<CommandJob>(job.job).argv;
  // `setup_job_parse` puts the program first in each command it builds, so `front()` has something
  // to return.
  os::Command command{.program = argv.front(), .args = {argv.begin() + 1, argv.end()}};

  // An account's sign-in holds the account for the whole command.
  std::shared_ptr<const model::ModelAccounts> source;
  struct UseEnd {
    std::shared_ptr<const model::ModelAccounts> source;
    std::string id;
    ~UseEnd() {
      if (source) source->use_end(id);
    }
  } use_end;
  if (job.account) {
    source = accounts();
    if (!source) return std::unexpected(model::model_account_unavailable_error(job.account->id).message);
    // Present holders are asked to let go before the exclusive use is taken. The stop token goes
    // along so that a cancel can reach this step as well.
    if (auto released = source->holders_release(*job.account, job.stop); !released) {
      return std::unexpected(released.error().message);
    }
    if (auto taken = source->use_begin_exclusive(*job.account); !taken) return std::unexpected(taken.error().message);
    // Filled in only once the use is taken; on an earlier return the source is null and nothing is
    // given back that was never held.
    use_end.source = source;
    use_end.id = job.account->id;
    auto environment = source->sign_in_environment(*job.account);
    if (!environment) return std::unexpected(environment.error().message);
    command.env = std::move(*environment);
  }

  auto child = os::Child::start(command);
  if (!child) return std::unexpected(child.error().message);
  // One moment in time for reading and waiting together: with the default of 900 seconds, a
  // command that prints for 890 has 10 left to exit.
  const auto deadline = std::chrono::steady_clock::now() + settings_.deadline;
  std::string last_line;
  // Both output streams arrive here and the stream is ignored, so the last line can come from
  // either.
  auto drained = child->read_lines(
      [&](os::OutputStream, std::string_view line) {
        std::string cleaned = terminal_text_clean(line);
        // Trimming only decides whether the line is blank; the text goes out untrimmed. A blank
        // line does not replace the last line kept for a failure.
        if (trim_unicode_whitespace(cleaned).empty()) return;
        last_line = cleaned;
        report(job, job_event(job.id, "running", cleaned));
      },
      job.stop, deadline);
  // A stop or the deadline: the Child ends the whole group as it goes.
  if (!drained) return std::unexpected(drained.error().message);
  auto status = child->wait(job.stop, deadline);
  if (!status) return std::unexpected(status.error().message);
  if (!status->success()) return std::unexpected(last_line.empty() ? std::string(kDefaultFailure) : last_line);
  child->release_group();  // what it left running lives on
  if (!job.account) return {};
  const auto tool = model::cli_tool_from_name(job.account->provider);
  if (!tool) return std::unexpected(std::string(kNotFinished));
  // A clean exit is not enough for an account: the tool is asked whether it is now signed in
  // there.
  const auto signed_in = source->account_status(*tool, *job.account, job.stop);
  if (!signed_in.signed_in) return std::unexpected(std::string(kNotFinished));
  // Who signed in decides whether this is still the same account.
  std::optional<std::string> identity = signed_in.email;
  if (*tool == model::CliTool::codex) {
    // Ends at a cancel or after the limit, whichever comes first, so a silent app server cannot
    // hold the account for long.
    LimitedStop limited(job.stop, kIdentityLimit);
    identity = model::codex_account_email(argv.front(), job.account, limited.token(), env());
  }
  // A tool that cannot say who signed in leaves nothing to tell this account
  // from another: the account stays as it was.
  if (!identity) return std::unexpected(std::string(connect::kSignInUnverified));
  const auto keys = model::model_key_source_get();
  if (!keys) return std::unexpected(model::model_account_unavailable_error(job.account->id).message);
  // The key source may still refuse, for instance when someone else signed in; its detail is the
  // sentence the page shows.
  if (auto finished = keys->finish_sign_in(*job.account, identity); !finished) {
    return std::unexpected(finished.error().detail);
  }
  return {};
}

// The answer is a stream of JSON objects, one to a line. Lines are put together from chunks,
// passed to `handle`, and the first error ends the pull.
std::expected<void, std::string> SetupJobs::pull_ollama(Running& job, const std::string& model) {
  Json body = Json::object();
  body["model"] = model;
  body["stream"] = true;
  model::http::Request request{.method = "POST",
                               .url = model::ollama_base_url(env()) + "/api/pull",
                               .headers = {{"Content-Type", "application/json"}},
                               .body = print_json(body)};
  auto response = model::http::open(request, {}, job.stop);
  if (!response) {
    // A cancel is told apart from the rest; any other failure to open the request reads as a
    // server that is not running.
    if (response.error().kind == model::http::HttpErrorKind::Cancelled) return std::unexpected(std::string(kCancelled));
    return std::unexpected(std::string("Ollama is not running"));
  }
  const unsigned status = response->status();
  if (status < 200 || status > 299) {
    std::string said = "Ollama said " + std::to_string(status);
    if (const auto reason = reason_phrase(status); !reason.empty()) said += " " + std::string(reason);
    return std::unexpected(said);
  }
  std::optional<std::int64_t> last_percent;
  bool published_any = false;
  auto handle = [&](std::string_view text) -> std::expected<void, std::string> {
    auto line = parse_json(text);
    if (!line || !line->is_object()) return {};
    // The status code was sent before the stream, so a pull that fails midway can say so only in a
    // line like this.
    if (auto error = line->find("error"); error != line->end() && error->is_string()) {
      return std::unexpected(error->get<std::string>());
    }
    const auto percent = pull_percent(*line);
    const bool none_or_negative = !percent || *percent < 0;
    // A line with the percent of the one before is dropped even if its status text differs. One
    // without a usable percent goes out and resets the comparison: 25, none, 25 gives three
    // events.
    if (!none_or_negative && published_any && percent == last_percent) return {};
    last_percent = percent;
    published_any = true;
    Json event = job_event(job.id, "running", "");
    if (auto s = line->find("status"); s != line->end() && s->is_string()) event["text"] = *s;
    event["percent"] = none_or_negative ? Json(nullptr) : Json(*percent);
    report(job, std::move(event));
    return {};
  };
  std::string buffer;
  while (true) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(chunk.error().message);
    if (!*chunk) break;
    // Chunks may end anywhere in a line; what follows the last line feed stays in the buffer for
    // the next chunk.
    buffer += **chunk;
    std::size_t start = 0;
    for (auto feed = buffer.find('\n'); feed != std::string::npos; feed = buffer.find('\n', start)) {
      if (auto handled = handle(std::string_view(buffer).substr(start, feed - start)); !handled) return handled;
      start = feed + 1;
    }
    // Cut once per chunk, after its lines are handled, because the views passed to `handle` point
    // into this buffer.
    buffer.erase(0, start);
  }
  // A last line without a line feed counts like the others.
  if (!buffer.empty()) return handle(buffer);
  return {};
}

// The object must already be held by a `shared_ptr`, or `shared_from_this` throws.
void SetupJobs::register_methods(ui::DevirirApp& app) {
  auto hub_publish = [](const ui::DevirirCallContext& context) -> JobPublish {
    // The hub is captured by value because a job goes on publishing after the call and its context
    // are gone. Without a hub the events are dropped.
    return [hub = context.hub](Json payload) {
      if (hub) hub->publish_ext("devirir:job", std::move(payload));
    };
  };
  // The app's method table owns the jobs from here on.
  auto self = shared_from_this();
  app.method("devirir.run", [self, hub_publish](const ui::DevirirCallContext& context, const Json& params) {
    return self->run(params, hub_publish(context));
  });
  app.method("devirir.cancel_job", [self, hub_publish](const ui::DevirirCallContext& context, const Json& params) {
    return self->cancel(params, hub_publish(context));
  });
}

}  // namespace qiv::app
