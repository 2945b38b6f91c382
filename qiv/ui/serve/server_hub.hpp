// The host's event hub for the parts of the server compiled without the
// host's own header, which is large.
#pragma once

namespace qiv::ui {

class Host;
class HostEventHub;

HostEventHub& server_event_hub(Host& host);

}  // namespace qiv::ui
