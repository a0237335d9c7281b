// Keeps the page's accessibility events flowing for a screen reader that starts after the program.
#pragma once

#include <gio/gio.h>

#include "owned.hpp"

namespace shell {

// Registers, on the accessibility bus, listeners for the events a screen reader follows, and
// returns the connection that holds them: the registry forgets them when it closes, so it lives as
// long as the program. Null when there is no accessibility bus (or NO_AT_BRIDGE=1 turns
// accessibility off, as it does for the toolkit).
//
// Why: the web process asks the registry once, when it starts, whether anyone listens, and sends
// no events when no one does. The signal that tells it about a listener registered later is
// filtered out by its sandbox's bus proxy (WebKitGTK 2.50 names the registry's signal where the
// proxy expects the registry's bus name), so a screen reader started later would never hear a
// focus change. With this registration in place before the web process starts, it sends them
// from the start, and a later screen reader (which listens on the bus directly) hears them.
GObjectPtr<GDBusConnection> register_assistive_events();

}  // namespace shell
