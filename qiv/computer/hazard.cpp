/*
 * Holds the out-of-line definitions for the hazard records and writes the short status shown for a
 * hazard.
 */
#include "qiv/computer/hazard.hpp"

#include "qiv/core/record_define.hpp"

QIV_RECORD_DEFINE(qiv::computer::Hazard);
QIV_RECORD_DEFINE(qiv::computer::HazardFile);

namespace qiv::computer {

Json HazardStatus::write_json() const {
  Json out = Json::object();
  out["kind"] = rec::write_value(kind);
  out["app"] = app;
  return out;
}

}  // namespace qiv::computer
