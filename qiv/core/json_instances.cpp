// The one compiled copy of the JSON library's templates for qiv::Json, which
// qiv/core/json.hpp declares for every other file. Not every member of the
// library's iterator and pair types compiles for every type, so those stay
// instantiated where they are used.
#include "qiv/core/json.hpp"

template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
template struct nlohmann::ordered_map<std::string, nlohmann::ordered_json>;
template class std::vector<nlohmann::ordered_json>;
