/*
 * Keeps an error's fields in a list behind one owned pointer, which stays null until the first
 * field is added, so an error without fields allocates nothing. The static makers and the with_
 * methods all go through add(), which appends in call order; find() and append_debug() then read
 * that list. Copying duplicates the list, while a move takes it over and leaves the source null.
 */
#include "qiv/core/error.hpp"

#include "qiv/core/json.hpp"

namespace qiv {

struct ErrorFields::Rep {
  struct Field {
    std::string name;  // empty for the one payload
    std::string value;
    bool quoted = false;
  };
  std::vector<Field> fields;
};

ErrorFields::ErrorFields(const ErrorFields& other) : rep_(other.rep_ ? new Rep(*other.rep_) : nullptr) {}

ErrorFields& ErrorFields::operator=(const ErrorFields& other) {
  if (this != &other) {
    // The copy is made before the old list is deleted, so an allocation that throws leaves this
    // object as it was.
    Rep* copy = other.rep_ ? new Rep(*other.rep_) : nullptr;
    delete rep_;
    rep_ = copy;
  }
  return *this;
}

ErrorFields& ErrorFields::operator=(ErrorFields&& other) noexcept {
  if (this != &other) {
    delete rep_;
    rep_ = std::exchange(other.rep_, nullptr);
  }
  return *this;
}

ErrorFields::~ErrorFields() { delete rep_; }

ErrorFields&& ErrorFields::add(std::string_view name, std::string value, bool quoted) && {
  if (!rep_) rep_ = new Rep;
  rep_->fields.push_back({std::string(name), std::move(value), quoted});
  return std::move(*this);
}

ErrorFields ErrorFields::text(std::string_view value) { return ErrorFields().add({}, std::string(value), true); }

ErrorFields ErrorFields::form(std::string value) { return ErrorFields().add({}, std::move(value), false); }

ErrorFields&& ErrorFields::with_text(std::string_view name, std::string_view value) && {
  return std::move(*this).add(name, std::string(value), true);
}

ErrorFields&& ErrorFields::with_form(std::string_view name, std::string value) && {
  return std::move(*this).add(name, std::move(value), false);
}

const std::string* ErrorFields::find(std::string_view name) const {
  if (!rep_) return nullptr;
  for (const auto& f : rep_->fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

void ErrorFields::append_debug(std::string& out) const {
  if (!rep_ || rep_->fields.empty()) return;
  const auto value = [&out](const Rep::Field& f) {
    if (f.quoted)
      append_json_string(out, f.value);
    else
      out += f.value;
  };
  const auto& first = rep_->fields.front();
  // An unnamed first field is the payload and ends the output here. Named fields chained after
  // text() or form() can still be found by find() but are not shown.
  if (first.name.empty()) {
    out += '(';
    value(first);
    out += ')';
    return;
  }
  out += " { ";
  bool more = false;
  for (const auto& f : rep_->fields) {
    if (more) out += ", ";
    more = true;
    out += f.name;
    out += ": ";
    value(f);
  }
  out += " }";
}

}  // namespace qiv
