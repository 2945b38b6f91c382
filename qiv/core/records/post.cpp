/*
 * Turns posts into JSON values and back, handing failures to the caller as WriteError or
 * ReadError.
 */
#include "qiv/core/records/post.hpp"

#include "qiv/core/record_define.hpp"

namespace qiv {

std::expected<Json, rec::WriteError> Post::write_json() const { return rec::try_write_value(*this); }

std::expected<Post, rec::ReadError> Post::from_json(const Json& value) { return rec::read<Post>(value); }

}  // namespace qiv

QIV_RECORD_DEFINE(qiv::Post);
