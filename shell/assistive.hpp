// Lets a screen reader that starts after the program hear the page.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "owned.hpp"

namespace shell {

// The sandboxed web process talks to the accessibility bus through a filtering bus proxy. It asks
// the registry once, at its start, which events anyone listens for, sends none that nobody asked
// for, and learns of a listener registered later from the registry's `EventListenerRegistered`
// signal. The proxy WebKitGTK 2.50 starts for it drops that signal: its rule names the signal
// where the registry's bus name belongs. So a screen reader started after the program would never
// hear a focus change.
//
// This is a proxy of the program's own with WebKit's rules, the two broadcast rules naming the
// registry: the web process reaches the accessibility bus through it instead, hears of listeners
// as they come and go, and sends events only while someone listens. It lives as long as the
// object (the proxy ends when the program does, too) and keeps its socket in a private folder of
// the user's runtime folder.
class AssistiveBus {
 public:
  using Ready = std::function<void(std::unique_ptr<AssistiveBus>)>;

  // Starts the proxy without waiting on the main thread; `ready` runs on the main loop once, with
  // the running proxy, or with null when there is none (no accessibility bus, NO_AT_BRIDGE=1, no
  // proxy program, or it did not answer within a few seconds). `name` names the socket's folder.
  static void start(const std::string& name, Ready ready);

  // Points `context`'s web processes to the proxy: before the context starts any process (WebKit
  // reads the address once, when it starts the first web process).
  void serve(WebKitWebContext* context) const;

  AssistiveBus(const AssistiveBus&) = delete;
  AssistiveBus& operator=(const AssistiveBus&) = delete;
  ~AssistiveBus();

 private:
  AssistiveBus(GObjectPtr<GSubprocess> proxy, int sync_fd, std::string folder);
  friend struct AssistiveStart;

  GObjectPtr<GSubprocess> proxy_;
  int sync_fd_;  // the proxy runs until this end closes
  std::string folder_;
};

}  // namespace shell
