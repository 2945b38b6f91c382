/*
 * Hands the rows to the record writer, which follows their forms.
 */
#include "qiv/model/backends/model_rows.hpp"

namespace qiv::model {

Json backends_json(const std::vector<Backend>& rows) { return rec::write_value(rows); }

}  // namespace qiv::model
