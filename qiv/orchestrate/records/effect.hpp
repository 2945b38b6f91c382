// The reservation of one action call inside an automation run (kind
// `automation_effect`, id "ae-" over "<run>/<invocation>"), kept so that after
// a stop the run can tell which of its changes started, finished or were left
// in doubt; and the quota windows each reservation used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/core/records/risk.hpp"

namespace qiv::orchestrate {

inline constexpr std::string_view kEffectKind = "automation_effect";

struct QuotaReservation {
  std::string key;  // "automation:all-calls" names the limit all automations share
  std::uint64_t start = 0;
  std::uint64_t window_ms = 0;
};

enum class EffectPhase { prepared, running, confirmed, uncertain, abandoned };

struct Effect {
  std::string run;
  std::string invocation;
  std::string project;
  std::string action;
  std::string digest;
  RiskTier risk = RiskTier::read;
  EffectPhase phase = EffectPhase::prepared;
  std::uint64_t at_ms = 0;
  std::vector<QuotaReservation> quotas;
};

// "ae-" and the BLAKE3 hex of "<run>/<invocation>".
std::string effect_record_id(std::string_view run, std::string_view invocation);

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::QuotaReservation> {
  using T = qiv::orchestrate::QuotaReservation;
  static constexpr std::string_view name = "QuotaReservation";
  static constexpr auto fields =
      Table{required("key", &T::key), required("start", &T::start), required("window_ms", &T::window_ms)};
};
template <>
struct qiv::rec::EnumForm<qiv::orchestrate::EffectPhase> {
  static constexpr std::string_view names[] = {"prepared", "running", "confirmed", "uncertain", "abandoned"};
};
template <>
struct qiv::rec::Form<qiv::orchestrate::Effect> {
  using T = qiv::orchestrate::Effect;
  static constexpr std::string_view name = "Effect";
  static constexpr auto fields =
      Table{required("run", &T::run),       required("invocation", &T::invocation),
            required("project", &T::project), required("action", &T::action),
            required("digest", &T::digest),   required("risk", &T::risk),
            required("phase", &T::phase),     required("at_ms", &T::at_ms),
            required("quotas", &T::quotas)};
};

// Compiled once, in effect.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Effect);
