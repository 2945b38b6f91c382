// The module's precompiled header: what half or more of qiv/orchestrate's sources
// include, parsed once for the whole module instead of in every source
// (about a tenth of a compile). A header belongs here while most sources
// include it; each source still includes what it uses, which this header
// never replaces.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "qiv/core/base64.hpp"
#include "qiv/core/broadcast.hpp"
#include "qiv/core/error.hpp"
#include "qiv/core/json.hpp"
#include "qiv/core/limits.hpp"
#include "qiv/core/owned_file.hpp"
#include "qiv/core/record.hpp"
#include "qiv/core/records/project.hpp"
#include "qiv/core/records/risk.hpp"
#include "qiv/core/sync.hpp"
#include "qiv/core/threads.hpp"
#include "qiv/core/timestamp.hpp"
#include "qiv/core/wait.hpp"
#include "qiv/model/client.hpp"
#include "qiv/model/error.hpp"
#include "qiv/model/http/http_client.hpp"
#include "qiv/model/limits.hpp"
#include "qiv/orchestrate/records/agent_record.hpp"
#include "qiv/orchestrate/records/agent_spec.hpp"
#include "qiv/orchestrate/records/approval.hpp"
#include "qiv/orchestrate/records/artifact_ref.hpp"
#include "qiv/orchestrate/records/budget.hpp"
#include "qiv/orchestrate/records/mail.hpp"
#include "qiv/orchestrate/records/orch_error.hpp"
#include "qiv/orchestrate/records/origin.hpp"
#include "qiv/orchestrate/records/rules.hpp"
#include "qiv/orchestrate/records/schedule_timing.hpp"
#include "qiv/orchestrate/records/task_image.hpp"
#include "qiv/orchestrate/records/task_record.hpp"
#include "qiv/orchestrate/records/task_spec.hpp"
#include "qiv/orchestrate/records/task_state.hpp"
#include "qiv/orchestrate/records/tool_call.hpp"
#include "qiv/orchestrate/records/usage.hpp"
#include "qiv/orchestrate/state/agent_settings.hpp"
#include "qiv/orchestrate/state/messages.hpp"
#include "qiv/orchestrate/state/opening.hpp"
#include "qiv/orchestrate/state/orchestrator.hpp"
#include "qiv/orchestrate/state/orchestrator_fwd.hpp"
#include "qiv/runtime/cancel_scope.hpp"
#include "qiv/runtime/engine/approvals.hpp"
#include "qiv/runtime/events/turn_records.hpp"
#include "qiv/runtime/harness/turn_steer_queue.hpp"
#include "qiv/runtime/limits.hpp"
#include "qiv/store/artifact_index.hpp"
#include "qiv/store/error.hpp"
#include "qiv/store/limits.hpp"
#include "qiv/store/sqlite.hpp"
#include "qiv/store/store.hpp"
#include "qiv/store/writer_lock.hpp"
