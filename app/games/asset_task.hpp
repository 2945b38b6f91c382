// What the asset task of a game project hands to the project's file step once
// the asset service has named a task: the operation, the service's payload
// unchanged and the task's identifier (null until the service names one).
//
//   std::string text = qiv::rec::write_text(AssetTaskRecord{AssetOperation::rig, payload, "t-1"});
//
// The file step runs only in a build for macOS; here the record has no caller
// beyond its form.
#pragma once

#include <optional>
#include <string>

#include "qiv/core/json.hpp"
#include "qiv/core/record.hpp"

namespace qiv::app {

enum class AssetOperation { preview, refine, image, remesh, rig, animate };

struct AssetTaskRecord {
  AssetOperation operation = AssetOperation::preview;
  Json payload;
  std::optional<std::string> task;
};

}  // namespace qiv::app

template <>
struct qiv::rec::EnumForm<qiv::app::AssetOperation> {
  static constexpr std::string_view names[] = {"preview", "refine", "image", "remesh", "rig", "animate"};
};

template <>
struct qiv::rec::Form<qiv::app::AssetTaskRecord> {
  using T = qiv::app::AssetTaskRecord;
  static constexpr std::string_view name = "AssetTaskRecord";
  static constexpr auto fields = Table{required("operation", &T::operation), required("payload", &T::payload),
                                       optional("task", &T::task, always)};
};
