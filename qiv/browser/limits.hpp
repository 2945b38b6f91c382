// The browser module's limits, in one table: each name, its value and why
// it is what it is.
#pragma once

#include <chrono>
#include <cstddef>

namespace qiv::browser {

// ---- The DevTools pipe ----

// How long a DevTools command waits for its reply unless the caller names
// another wait.
inline constexpr std::chrono::seconds kReplyWait{30};
// One message from the browser: a larger one is skipped whole, so a page
// cannot make the pipe's buffer grow without end.
inline constexpr std::size_t kMaxMessageBytes = 64U * 1024U * 1024U;
// The events kept for a waiter that has not asked yet; past it the older
// half goes at once.
inline constexpr std::size_t kEventsKept = 128;

// ---- The web guard of an agent's page ----

// Name resolution and the connection to one target, together.
inline constexpr std::chrono::seconds kProxyConnectWait{10};
// How long a new connection may take to send its request head, and how
// large that head may be.
inline constexpr std::chrono::seconds kProxyHeadWait{60};
inline constexpr std::size_t kProxyHeadBytes = 64U * 1024U;

// ---- The signed-in browser ----

// One holder uses the signed-in browser at a time: a holder that has not
// come back within the lease loses it; another waits up to kSignedInWait,
// looking again every kSignedInPoll.
inline constexpr std::chrono::seconds kSignedInLease{60};
inline constexpr std::chrono::seconds kSignedInWait{600};
inline constexpr std::chrono::milliseconds kSignedInPoll{250};

// ---- The person's view ----

// How long one frame's commands wait for the browser. A capture sent as the
// page moves to another site's process can get no reply at all; the view
// asks for its next frame every half second, so a lost one is given up
// soon rather than freezing the view for a whole command's wait.
inline constexpr std::chrono::seconds kFrameWait{5};
// One frame of the view as the page receives it (base64 JPEG text).
inline constexpr std::size_t kMaxFrameChars = 4'194'304;

}  // namespace qiv::browser
