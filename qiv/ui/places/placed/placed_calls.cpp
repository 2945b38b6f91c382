/*
 * Moves a project's agents between this runtime and linked places, and serves calls on the agents
 * that live elsewhere. A stored Placed record ties such an agent to a held chat, and remote
 * operations travel through that chat as `chat_resource` calls over the links. A move makes sure
 * of the new copy before it ends the old one, and changes the record in between or last, so a move
 * that fails partway can be asked for again. The agent list instead asks the places on separate
 * tasks under one time limit, and falls back on the stored records.
 */
#include "qiv/ui/places/placed/placed_calls.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "qiv/core/key_marks.hpp"
#include "qiv/core/limited_stop.hpp"
#include "qiv/core/log.hpp"
#include "qiv/core/oneshot.hpp"
#include "qiv/interact/interaction/link_wording.hpp"
#include "qiv/orchestrate/execution/agent_end.hpp"
#include "qiv/orchestrate/execution/spawn_agent.hpp"
#include "qiv/orchestrate/state/agents.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/store/projects.hpp"
#include "qiv/ui/host/call_reads.hpp"
#include "qiv/ui/host/host_parts.hpp"
#include "qiv/ui/host/params.hpp"
#include "qiv/ui/host/places.hpp"
#include "qiv/ui/places/held/held_new.hpp"
#include "qiv/ui/turns/host_conversation_work.hpp"

namespace qiv::ui {

namespace {

using orchestrate::AgentRecord;
using orchestrate::AgentState;
using Answer = std::expected<Json, UiError>;

UiError no_agent(std::string_view agent, std::string_view project) {
  return ui_not_found("no agent `" + std::string(agent) + "` in `" + std::string(project) + "`");
}
// For a record whose held chat is gone from the store: without that chat there is no way to reach
// the agent on its place.
UiError no_longer_holds(const Placed& placed) {
  return ui_not_found(placed.place + " no longer holds `" + placed.record.name + "`");
}

// Takes the links and the held chat and not a PlacesCall, so the tasks made by ask_apart can use
// it with their own copies. Null links give a not-set-up answer for the place.
Answer forward(const std::shared_ptr<PlaceLinks>& links, const HeldChat& held, std::string_view method, Json params,
               std::stop_token stop) {
  if (!links) return std::unexpected(ui_not_found(interact::not_set_up_here(held.place)));
  return links->forward_held(held, method, std::move(params), std::move(stop));
}

// The params of one resource operation on the project of the held chat there.
Json chat_resource_params(const HeldChat& held, std::string_view kind, Json input) {
  // The place knows the project by remote_project, so that id is sent and not the local one.
  Json location{{"runtime", held.runtime}, {"project", held.remote_project}, {"session", held.session}};
  return Json{{"session", held.session},
              {"ref", Json{{"location", std::move(location)}, {"kind", "project"}, {"id", ""}}},
              {"operation", Json{{"kind", kind}, {"input", std::move(input)}}}};
}

// A question asked on a task of its own, so that its waiter can give it up
// at a time limit: the task stops on its token then, but may still be
// running when the host goes, whose last reference can drop on one of its
// own tasks, where its tasks are left to finish on another thread. So the
// question owns what it uses (the links it asks through), never the places
// call, whose references are the host's parts.
struct Question {
  std::stop_source stop;
  OneShot<Answer> done;
};

// The waiter and the task share the Question, so whichever ends last frees it, and an answer that
// comes after the waiter left is still written to live memory.
std::shared_ptr<Question> ask_apart(HostTasks& tasks, std::function<Answer(std::stop_token)> ask) {
  auto question = std::make_shared<Question>();
  const bool started = tasks.spawn("qiv-placed-ask", [question, ask = std::move(ask)](std::stop_token task) {
    // Joins two reasons to stop into the one token that `ask` sees: the host closing its task, and
    // the waiter giving up. If the task was already stopped, the callback runs at once, before the
    // question is asked.
    std::stop_callback closing(task, [question] { question->stop.request_stop(); });
    question->done.set(ask(question->stop.get_token()));
  });
  // No task will ever set the answer in this case, so it is set here; otherwise the waiter would
  // sit until its limit.
  if (!started) question->done.set(std::unexpected(call_stopped()));
  return question;
}

// The answer; none when `limit` fired first (the question is then stopped).
std::optional<Answer> await_answer(Question& question, std::stop_token limit) {
  auto answer = question.done.wait(std::move(limit));
  // Only asks the task to stop and does not wait for it, so the caller gets away at the limit even
  // if the request is slow to end.
  if (!answer) question.stop.request_stop();
  return answer;
}

// One move of an agent at a time: two at once would each leave a live copy,
// one of them on no record. Marked by "<project>:<agent>".
KeyMarks& agents_moving() {
  // One object for the whole process, so moves that come in through different calls meet the same
  // marks.
  static KeyMarks& moving = KeyMarks::lasting();
  return moving;
}

// The pointer leads into the given vector and is good only while that vector is alive and
// unchanged. With live_only false, the first agent of that name is returned, terminated or not;
// null means there is none.
const AgentRecord* named(const std::vector<AgentRecord>& agents, std::string_view name, bool live_only) {
  for (const auto& agent : agents) {
    if (agent.name == name && (!live_only || agent.state != AgentState::terminated)) return &agent;
  }
  return nullptr;
}

// The project's held chat on the place that reaches a project there, made
// when there is none.
std::expected<HeldChat, UiError> held_chat_on(const PlacesCall& call, const std::string& project, const std::string& place,
                                              std::stop_token stop) {
  for (auto& held : held_chats_list(call.store, std::string_view(project))) {
    // A held chat that lacks its runtime or its remote project cannot address operations there, so
    // it is passed over.
    if (held.place == place && !held.runtime.empty() && !held.remote_project.empty()) return std::move(held);
  }
  const Project record = QIV_TRY(local_project(call, project));
  auto made = held_chat_new(call, place, "", record, false, std::move(stop));
  if (!made) {
    // Its sentence alone, as a move has always shown it.
    UiError error = std::move(made).error();
    error.causes.clear();
    return std::unexpected(std::move(error));
  }
  // The maker wants an answer from a person before it goes on, and a move has nobody to ask, so
  // this becomes a refusal that says what to do first.
  if (std::holds_alternative<HeldChatAsk>(*made)) {
    return std::unexpected(ui_refusal("this project is large: start a chat on " + place + " first to send it there"));
  }
  // std::get throws on another alternative, so the error and the question must both be dealt with
  // above.
  return std::get<HeldChatMade>(std::move(*made)).held;
}

// The spec as it will be made there: its model cleared when the place
// answers in time that it does not offer it.
orchestrate::AgentSpec spec_for_place(const PlacesCall& call, const HeldChat& held, orchestrate::AgentSpec spec,
                                      std::stop_token stop) {
  if (!spec.model || spec.model->empty()) return spec;
  const std::string model = *spec.model;
  // Worker models and provider models are listed by different methods. place_offers_model splits
  // on the same `agent:` prefix, so the two must change together.
  const std::string method = model.starts_with("agent:") ? "chat_worker_offers" : "chat_models";
  // The captures are copies because the task can still be running after this function has returned
  // at its limit.
  auto question = ask_apart(call.tasks, [links = call.places.links, held, method](std::stop_token s) {
    return forward(links, held, method, Json::object(), std::move(s));
  });
  LimitedStop limited(std::move(stop), kPlacedQuestionLimit);
  auto answer = await_answer(*question, limited.token());
  // There are three layers here: no answer in time, an error, or a list. Only a list that lacks
  // the model clears it; in the other two cases the model is kept and the place decides when it
  // starts the agent.
  if (answer && *answer && !place_offers_model(model, **answer)) spec.model.reset();
  return spec;
}

// A place's answer to a folder question, read.
std::expected<PlacedFolder, UiError> folder_of(const std::string& place, Answer answer) {
  if (!answer) {
    // A runtime too old to change folders says so only in its words.
    const std::string shown = answer.error().full_text();
    std::string refusal = folder_change_refusal(place, shown);
    // Words that come back unchanged were not about changing folders, so the original error goes
    // on as it was, not as a refusal.
    if (refusal != shown) return std::unexpected(ui_refusal(std::move(refusal)));
    return std::unexpected(std::move(answer).error());
  }
  const auto folder = answer->is_object() ? answer->find("folder") : answer->end();
  // An answer that is no object, has no folder, or has one that is not text all end in this
  // refusal.
  if (folder == answer->end() || !folder->is_string()) {
    return std::unexpected(ui_refusal(place + " did not say the folder"));
  }
  const auto own = answer->find("own_folder");
  // A missing or non-boolean own_folder counts as false: {"folder":"/w"} reads as "/w" and false.
  return PlacedFolder{folder->get<std::string>(), own != answer->end() && own->is_boolean() && own->get<bool>()};
}

Json placed_row(const Placed& p, const Project& project, const std::optional<HeldChat>& held,
                const std::optional<std::string>& address) {
  const auto& spec = p.record.spec;
  Json row = Json::object();
  row["project"] = project.id;
  row["project_name"] = project.name;
  row["name"] = p.record.name;
  row["title"] = spec.title;
  row["look"] = spec.look;
  row["role"] = spec.role;
  row["state"] = rec::write_value(p.record.state);
  // This and the empty preview are fixed values: the place is not asked for either of them.
  row["asking"] = false;
  row["running"] = p.record.running;
  row["updated_ms"] = p.record.updated_ms;
  row["preview"] = "";
  row["program"] = record_names_agent(p.record);
  row["model"] = spec.model ? Json(*spec.model) : Json();
  row["description"] = spec.description;
  row["folder"] = p.folder ? Json(*p.folder) : Json();
  row["own_folder"] = p.own_folder;
  row["place"] = p.place;
  row["session"] = p.session;
  if (held) {
    // The held chat's own runtime comes first, then the link's address, then an empty text when
    // neither is known.
    const std::string runtime = !held->runtime.empty() ? held->runtime : address.value_or("");
    row["location"] = Json{{"runtime", runtime}, {"project", held->remote_project}, {"session", held->session}};
  } else {
    // With its held chat gone the agent is still listed, only without a location.
    row["location"] = nullptr;
  }
  return row;
}

}  // namespace

Answer placed_chat_resource(const PlacesCall& call, const HeldChat& held, std::string_view kind, Json input,
                            std::stop_token stop) {
  return forward(call.places.links, held, "chat_resource", chat_resource_params(held, kind, std::move(input)),
                 std::move(stop));
}

std::expected<std::vector<AgentRecord>, UiError> placed_remote_agents(const PlacesCall& call, const HeldChat& held,
                                                                      std::stop_token stop) {
  const Json answer = QIV_TRY(placed_chat_resource(call, held, "agents", Json::object(), std::move(stop)));
  auto agents = rec::read<std::vector<AgentRecord>>(answer);
  if (!agents) return std::unexpected(ui_error(std::move(agents).error()));
  return std::move(*agents);
}

std::expected<PlacedFolder, UiError> placed_remote_folder(const PlacesCall& call, const HeldChat& held,
                                                          std::string_view agent, const FolderInput& path,
                                                          std::stop_token stop) {
  // The three inputs differ by the `path` key: Set sends the path, Reset sends null, and NotGiven
  // leaves the key out, which only asks for the folder. Sending null for NotGiven would turn a
  // read into a reset.
  Json input{{"agent", agent}};
  if (const auto* set = std::get_if<folder_input::Set>(&path)) input["path"] = set->path;
  if (std::holds_alternative<folder_input::Reset>(path)) input["path"] = nullptr;
  return folder_of(held.place, placed_chat_resource(call, held, "agent_folder", std::move(input), std::move(stop)));
}

// Finds terminated agents too, so callers that need a live one must check the state. The record is
// returned as a copy because the list ends with this function.
std::expected<AgentRecord, UiError> project_agent_find(const PlacesCall& call, std::string_view project,
                                                       std::string_view agent) {
  const auto orch = QIV_TRY(agent_conversations_for_project(call, project));
  const auto agents = orch->agents().list();
  if (const auto* found = named(agents, agent, false)) return *found;
  return std::unexpected(no_agent(agent, project));
}

std::expected<void, UiError> project_agent_terminate(const PlacesCall& call, std::string_view project,
                                                     std::string_view agent, std::stop_token stop) {
  const auto orch = QIV_TRY(agent_conversations_for_project(call, project));
  const AgentRecord found = QIV_TRY(project_agent_find(call, project, agent));
  // Ending an agent twice is a success, which lets a repeated move pass this step. An agent that
  // is not listed at all is still an error.
  if (found.state == AgentState::terminated) return {};
  if (auto ended = orchestrate::end_agent(*orch, agent, std::move(stop)); !ended) {
    return std::unexpected(ui_error_message(std::move(ended).error()));
  }
  return {};
}

// Says no only on the strength of a list. An answer of another shape proves nothing about the
// model, so it counts as offered.
bool place_offers_model(std::string_view model, const Json& answer) {
  if (!answer.is_array()) return true;
  // A missing or non-text field is simply no match, so odd entries from a place cannot make the
  // search throw.
  const auto text_is = [](const Json& object, std::string_view key, std::string_view want) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == want;
  };
  const auto models_of = [](const Json& object) -> const Json* {
    const auto it = object.find("models");
    return it != object.end() && it->is_array() ? &*it : nullptr;
  };
  if (model.starts_with("agent:")) {
    return std::ranges::any_of(answer, [&](const Json& offer) {
      if (!offer.is_object() || !text_is(offer, "state", "ready")) return false;
      // A ready worker matches either by its own spec or by the spec of one of its models.
      if (text_is(offer, "spec", model)) return true;
      const Json* models = models_of(offer);
      return models && std::ranges::any_of(*models, [&](const Json& m) { return m.is_object() && text_is(m, "spec", model); });
    });
  }
  // Cuts off what follows `@`, then splits at the first colon: "mock:phi:7b@x" gives provider
  // "mock" and name "phi:7b". A plain "mock" has no colon and gives an empty name.
  const std::string_view base = model.substr(0, model.find('@'));
  const auto colon = base.find(':');
  const std::string_view provider = base.substr(0, colon);
  const std::string_view name = colon == std::string_view::npos ? std::string_view{} : base.substr(colon + 1);
  return std::ranges::any_of(answer, [&](const Json& offer) {
    if (!offer.is_object() || !text_is(offer, "provider", provider)) return false;
    const auto ready = offer.find("ready");
    if (ready == offer.end() || !ready->is_boolean() || !ready->get<bool>()) return false;
    // With only a provider named, any ready offer from it will do.
    if (name.empty()) return true;
    const Json* models = models_of(offer);
    // A listed "phi:latest" also serves a spec that says just "phi".
    const std::string latest = std::string(name) + ":latest";
    return models && std::ranges::any_of(*models, [&](const Json& m) {
             return m.is_string() && (m.get_ref<const std::string&>() == name || m.get_ref<const std::string&>() == latest);
           });
  });
}

std::expected<std::string, UiError> place_agent(const PlacesCall& call, const std::string& project, const std::string& agent,
                                                const std::string& place, std::stop_token stop) {
  const AgentRecord local = QIV_TRY(project_agent_find(call, project, agent));
  if (local.state == AgentState::terminated) return std::unexpected(no_agent(agent, project));
  const HeldChat held = QIV_TRY(held_chat_on(call, project, place, stop));

  std::vector<AgentRecord> there = QIV_TRY(placed_remote_agents(call, held, stop));
  // An agent already live there, perhaps from a move that failed later on, is used as it is, so
  // asking again does not start a second copy.
  if (!named(there, agent, true)) {
    const auto spec = spec_for_place(call, held, local.spec, stop);
    const Json made = QIV_TRY(placed_chat_resource(call, held, "spawn_agent", Json{{"spec", rec::write_value(spec)}}, stop));
    auto record = AgentRecord::read_json(made);
    if (!record) return std::unexpected(ui_error(std::move(record).error()));
    // The fresh record replaces the whole list, so the lookup below cannot pick an old terminated
    // agent of the same name.
    there = {std::move(*record)};
  }
  const AgentRecord* picked = named(there, agent, false);
  if (!picked) return std::unexpected(ui_refusal(place + " did not start `" + agent + "`"));

  Placed placed{project, place, held.session, *picked, std::nullopt, false};
  // The folder is only extra knowledge, so failing to read it is logged and the move goes on with
  // none recorded.
  if (auto folder = placed_remote_folder(call, held, agent, folder_input::NotGiven{}, stop)) {
    placed.folder = std::move(folder->first);
    placed.own_folder = folder->second;
  } else {
    log::warn(kPlacedLogTarget, "could not read a moved agent's folder", {{"error", folder.error().full_text()}, {"place", place}});
  }
  // The record is written before the local copy is ended. If ending fails, the agent is already on
  // record there, and moving it to the same place again ends the copy left here. In the other
  // order, a failed write would leave the agent live there with no record of it.
  QIV_TRY(placed_put(call.store, placed));
  QIV_TRY(project_agent_terminate(call, project, agent, std::move(stop)));
  return held.session;
}

std::expected<void, UiError> placed_agent_bring_home(const PlacesCall& call, const std::string& project,
                                                     const Placed& placed, std::stop_token stop) {
  const std::string& agent = placed.record.name;
  const auto held = store_get_held_chat(call.store, placed.session);
  if (!held) return std::unexpected(no_longer_holds(placed));
  const auto there = QIV_TRY(placed_remote_agents(call, *held, stop));
  const AgentRecord* live = named(there, agent, true);
  // The place's live spec is preferred, as it may have changed since the move; without one, the
  // stored record's spec is used.
  orchestrate::AgentSpec spec = live ? live->spec : placed.record.spec;

  const auto orch = QIV_TRY(agent_conversations_for_project(call, project));
  auto here = project_agent_find(call, project, agent);
  // A live copy already here, as after an earlier try that failed further on, is kept and not made
  // twice.
  if (!here || here->state == AgentState::terminated) {
    // Held for this block only, so the lock is free again before the remote call below. No lock
    // means the call was stopped while waiting for it.
    auto lock = orch->agent_tool_lock().acquire(stop);
    if (!lock) return std::unexpected(call_stopped());
    if (auto made = orchestrate::spawn_agent(*orch, std::move(spec), {}, stop); !made) {
      return std::unexpected(ui_error_message(std::move(made).error()));
    }
  }
  // Comes after the copy here is sure to exist; if this fails, the record stays and the move home
  // can be asked for again.
  if (live) QIV_TRY(placed_chat_resource(call, *held, "terminate_agent", Json{{"agent", agent}}, stop));
  return placed_delete(call.store, project, agent);
}

CallResult agent_move_call(const PlacesCall& call, const Json& params, std::stop_token stop) {
  const Params p(params);
  const std::string agent = p.text("agent");
  const std::string project = p.text("project");
  const std::string place = p.text("place");
  (void)QIV_TRY(local_project(call, project));

  // Lives to the end of the call, so it covers both legs of a move from one place to another. The
  // record is read only after the mark is taken, or a move just finishing could leave it stale.
  auto mark = agents_moving().take(placed_id(project, agent));
  if (!mark) return std::unexpected("`" + agent + "` is being moved; try again when it has arrived");
  const auto placed = placed_get(call.store, project, agent);
  // A null place and session mean that the agent is at home.
  const auto answer = [&](std::optional<std::string> at, std::optional<std::string> session) -> Json {
    return Json{{"agent", agent},
                {"place", at ? Json(*at) : Json()},
                {"session", session ? Json(*session) : Json()}};
  };
  if (!placed) {
    if (place.empty()) return answer(std::nullopt, std::nullopt);
    const std::string session = QIV_TRY(place_agent(call, project, agent, place, std::move(stop)));
    return answer(place, session);
  }
  // Already on record there: all that can be left to do is to end a copy still live here after a
  // move that stopped partway.
  if (place == placed->place) {
    QIV_TRY(project_agent_terminate(call, project, agent, std::move(stop)));
    return answer(placed->place, placed->session);
  }
  // A move between two places goes through home: from A to B, the agent is first brought here and
  // its record for A deleted, then it is placed on B. If the second leg fails, it stays here.
  // `stop` is copied here because that leg still needs it.
  QIV_TRY(placed_agent_bring_home(call, project, *placed, stop));
  if (place.empty()) return answer(std::nullopt, std::nullopt);
  const std::string session = QIV_TRY(place_agent(call, project, agent, place, std::move(stop)));
  return answer(place, session);
}

// Returns one entry per record, in the same order. A record whose refresh fails keeps its stored
// form, so a silent place does not take its agents off the list.
std::vector<std::optional<Placed>> refresh_placed_agents(const PlacesCall& call, const std::vector<Placed>& records,
                                                         std::stop_token stop) {
  struct Asked {
    std::shared_ptr<Question> agents;
    std::shared_ptr<Question> folder;
  };
  std::vector<std::optional<Asked>> asked(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto held = store_get_held_chat(call.store, records[i].session);
    if (!held) continue;
    const auto link = find_place(call.places.links.get(), held->place);
    // A place known not to answer is not asked, which saves waiting out the limit for it.
    if (!link || !link->answering) continue;
    const std::string name = records[i].record.name;
    asked[i] = Asked{
        ask_apart(call.tasks, [links = call.places.links, h = *held](std::stop_token s) {
          return forward(links, h, "chat_resource", chat_resource_params(h, "agents", Json::object()), std::move(s));
        }),
        ask_apart(call.tasks, [links = call.places.links, h = *held, name](std::stop_token s) {
          return forward(links, h, "chat_resource", chat_resource_params(h, "agent_folder", Json{{"agent", name}}),
                         std::move(s));
        })};
  }
  // Every question started at once, so one limit bounds them all.
  LimitedStop limited(std::move(stop), kPlacedQuestionLimit);
  std::vector<std::optional<Placed>> out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const Placed& p = records[i];
    if (!asked[i]) {
      out.push_back(p);
      continue;
    }
    std::optional<AgentRecord> agent;
    // Late, failed and unreadable answers, and a list without the name, all leave `agent` empty
    // and are not logged.
    if (auto answer = await_answer(*asked[i]->agents, limited.token()); answer && *answer) {
      if (auto list = rec::read<std::vector<AgentRecord>>(**answer)) {
        if (const auto* found = named(*list, p.record.name, false)) agent = *found;
      }
    }
    std::optional<PlacedFolder> folder;
    if (auto answer = await_answer(*asked[i]->folder, limited.token()); !answer) {
      // `answer` holds something here, since the first branch took the empty case; it may still be
      // an error, which folder_of hands back for the log below.
      log::warn(kPlacedLogTarget, "a placed agent's folder was not answered in time", {{"place", p.place}});
    } else if (auto read = folder_of(p.place, std::move(*answer))) {
      folder = std::move(*read);
    } else {
      log::warn(kPlacedLogTarget, "could not read a placed agent's folder", {{"error", read.error().full_text()}, {"place", p.place}});
    }
    // Nothing new was learned, so the store is not written.
    if (!agent && !folder) {
      out.push_back(p);
      continue;
    }
    auto kept = placed_update(call.store, p, std::move(agent), std::move(folder));
    if (!kept) {
      log::warn(kPlacedLogTarget, "could not keep a refreshed placed agent", {{"error", kept.error().full_text()}, {"place", p.place}});
      out.push_back(p);
    } else {
      out.push_back(std::move(*kept));
    }
  }
  return out;
}

void append_placed_rows(const PlacesCall& call, std::vector<Json>& rows, std::stop_token stop) {
  const auto records = placed_list(call.store);
  if (records.empty()) return;
  for (const auto& refreshed : refresh_placed_agents(call, records, std::move(stop))) {
    if (!refreshed) continue;
    auto project = store::store_project_get(call.store, refreshed->project);
    // Covers both a failed lookup and a project that is gone; the row needs the project's id and
    // name.
    if (!project || !*project) continue;
    // Tested after the refresh, so an agent that has ended on its place drops out as soon as the
    // place says so.
    if (refreshed->record.state == AgentState::terminated) continue;
    const auto link = find_place(call.places.links.get(), refreshed->place);
    const auto held = store_get_held_chat(call.store, refreshed->session);
    rows.push_back(placed_row(*refreshed, **project, held, link ? link->address : std::nullopt));
  }
}

// None means that the agent is not placed and the caller has to end it itself; a value is the
// finished answer, good or bad.
std::optional<CallResult> placed_agent_end(const PlacesCall& call, const std::string& project,
                                           const std::string& agent, std::stop_token stop) {
  const auto placed = placed_get(call.store, project, agent);
  if (!placed) return std::nullopt;
  const auto held = store_get_held_chat(call.store, placed->session);
  if (!held) return CallResult(std::unexpected(no_longer_holds(*placed)));
  if (auto ended = placed_chat_resource(call, *held, "terminate_agent", Json{{"agent", agent}}, std::move(stop));
      !ended) {
    return CallResult(std::unexpected(std::move(ended).error()));
  }
  // The record goes only after the place has confirmed the end. If the place cannot be reached,
  // the agent stays on record and can be ended later.
  if (auto gone = placed_delete(call.store, project, agent); !gone) {
    return CallResult(std::unexpected(std::move(gone).error()));
  }
  return CallResult(Json::object());
}

// As with placed_agent_end, none leaves the agent to the caller.
std::optional<CallResult> placed_agent_folder(const PlacesCall& call, const std::string& project,
                                              const std::string& agent, const FolderInput& path,
                                              std::stop_token stop) {
  const auto placed = placed_get(call.store, project, agent);
  if (!placed) return std::nullopt;
  const auto held = store_get_held_chat(call.store, placed->session);
  if (!held) return CallResult(std::unexpected(no_longer_holds(*placed)));
  auto folder = placed_remote_folder(call, *held, agent, path, std::move(stop));
  if (!folder) return CallResult(std::unexpected(std::move(folder).error()));
  // Keeps the folder the place answered with, not the path that was asked for, and does so after a
  // plain read as well, so the record follows the place.
  if (auto kept = placed_update(call.store, *placed, std::nullopt, *folder); !kept) {
    return CallResult(std::unexpected(std::move(kept).error()));
  }
  return CallResult(Json{{"folder", folder->first}, {"own_folder", folder->second}});
}

}  // namespace qiv::ui
