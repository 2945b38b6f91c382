// Output {"text","files"}: the result an automation step or run hands on, a
// text and the files it carries by reference. Both keys required and always
// written (files as [] when none); null refused for either. Read from an
// object or an array of two elements.
#pragma once

#include <string>
#include <vector>

#include "qiv/core/record.hpp"
#include "qiv/orchestrate/records/artifact_ref.hpp"

namespace qiv::orchestrate {

struct Output {
  std::string text;
  std::vector<ArtifactRef> files;

  friend bool operator==(const Output&, const Output&) = default;
};

}  // namespace qiv::orchestrate

template <>
struct qiv::rec::Form<qiv::orchestrate::Output> {
  using T = qiv::orchestrate::Output;
  static constexpr std::string_view name = "Output";
  static constexpr auto fields = Table{required("text", &T::text), required("files", &T::files)};
};

// Compiled once, in output.cpp.
QIV_RECORD_OUT_OF_LINE(qiv::orchestrate::Output);
