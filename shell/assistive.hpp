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
// hear a focus change (measured with Orca 43: it says nothing at all as Tab goes through the page).
//
// This is a proxy of the program's own with WebKit's rules, the two broadcast rules naming the
// registry: the web process reaches the accessibility bus through it instead, hears of listeners
// as they come and go, and sends events only while someone listens.
//
// Its socket lives in a folder of its own in the user's runtime folder, which the program holds
// (a lock) as long as it runs: each start removes the folders that nobody holds, left by runs that
// were killed, and SIGTERM removes the program's own on the way out. The proxy ends with the
// program: when its pipe to the program closes, and in any case when the program's main thread
// ends (for a proxy that does not watch its pipe).
class AssistiveBus {
 public:
  using Ready = std::function<void(std::unique_ptr<AssistiveBus>)>;

  // Starts the proxy without waiting on the main thread; `ready` runs on the main loop once, with
  // the running proxy, or with null when there is none (no accessibility bus, NO_AT_BRIDGE=1, no
  // proxy program, or it did not answer within a few seconds). `name` names the socket's folder.
  static void start(const std::string& name, Ready ready);

  // Lets the sandboxed web processes of `context` reach the proxy's socket.
  void admit(WebKitWebContext* context) const;

  // Runs `start_web_process`, which starts the context's first web process (the first load of
  // its web view), with the proxy's address where WebKit reads it: in the environment, which
  // WebKit reads once, as it starts that process, and keeps for every later one. Before and after
  // the call the environment does not hold it, so that nothing else the program starts inherits
  // it: a browser started for a link would reach the accessibility bus through this proxy for its
  // whole life and never be heard.
  void serve(const std::function<void()>& start_web_process) const;

  // Runs `ready` at once when the proxy still runs; when it has ended (a signal to the program's
  // process group ends it with the web process), starts it again at the same address first, and
  // runs `ready` on the main loop once it listens, or could not be started.
  void revive(std::function<void()> ready);

  AssistiveBus(const AssistiveBus&) = delete;
  AssistiveBus& operator=(const AssistiveBus&) = delete;
  ~AssistiveBus();

  struct Proxy;
  struct Place;

 private:
  AssistiveBus(std::shared_ptr<Proxy> proxy, std::shared_ptr<Place> place);
  friend struct AssistiveStart;

  std::shared_ptr<Proxy> proxy_;
  std::shared_ptr<Place> place_;
};

}  // namespace shell
