// A copy part's bytes raw: PUT kCopyPartPath?<copy_raw_part_query> with the
// part the body, from a linked runtime of this program, beside the copy_put
// call that carries them as Base64. Admitted as /rpc is (a signed-in caller:
// a linked runtime's credential), its body is taken as it comes, hashed on
// the way, held whole (a part is at most kCopyPutMaxBytes) and written only
// once every byte came and matched the named digest, then answered as
// copy_put is, in /rpc's envelope: {"ok": true, "result": {done, next |
// applied}}, or {"ok": false, "error"} with 400 when the part is refused. A
// part cut off at any byte writes nothing.
#pragma once

#include "qiv/ui/serve/routes.hpp"

namespace qiv::ui {

// The head's step for PUT kCopyPartPath: a refusal, or the body's route.
HeadStep copy_part_head(const RouteContext& cx, const HttpRequest& request, const Admission& a);

}  // namespace qiv::ui
