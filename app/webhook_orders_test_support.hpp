// The automation a webhook starts in the trials of one program and of two:
// "Orders", whose one agent step, on the general conversation, is allowed to
// write a file unattended, and the model's script for it.
#pragma once

#include <string_view>

namespace qiv::app {

// The model's first reply writes the file; its second is the answer. A
// third is there to be taken by any model call beyond those two.
inline constexpr std::string_view kOrdersScript = R"([
  {"content": "", "tool_calls": [{"name": "files.write", "arguments": {"path": "order.md", "text": "# Order\n\n- tea\n"}}]},
  {"content": "Noted the order in order.md."},
  {"content": "Noted again."}
])";

inline constexpr std::string_view kOrdersDraft = R"({"name":"Orders","trigger":{"kind":"webhook"},"inputs":[],
  "steps":[{"id":"s1","name":"Note","action":{"kind":"agent","target":{"kind":"general","model":null},
            "prompt":"Note the order in order.md.","inputs":[]}}],
  "authority":{"actions":[
    {"action":"files.write","inputs":{"path":{"kind":"free"},"text":{"kind":"free"}},"unattended":true,
     "per_run":1,"quota":{"count":5,"window_ms":60000}}],
   "max_calls":20,"max_mutations":4}})";

}  // namespace qiv::app
