// What a dictation call reaches of the host: its dictation table, this
// runtime's id and the host's tasks. Built implicitly from the call's
// context, in dictation_call.cpp, the one file of dictation/ that sees it
// whole.
#pragma once

#include <string>

namespace qiv::ui {

class DictationTable;
class HostTasks;
struct CallContext;

struct DictationCall {
  DictationCall(const CallContext& call);  // implicit: a call's context passes where a dictation call is taken

  DictationTable& dictation;
  const std::string& runtime_id;
  HostTasks& tasks;
};

}  // namespace qiv::ui
