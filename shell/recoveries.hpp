// How often, and after how long, a page whose web process ended is loaded again in a new one.
// GTK-free, with the time as a parameter, so its window is tested without waiting a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

namespace shell {

class Recoveries {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `count` reloads in any stretch of `window`; the first waits `first_wait`, and each
  // further one in the window twice as long as the one before it.
  Recoveries(std::size_t count, Clock::duration window, Clock::duration first_wait);

  // How long to wait before the reload asked for at `now` (then counted as made), or nothing
  // when the window already holds `count` reloads. `now` never goes back.
  std::optional<Clock::duration> admit(Clock::time_point now);

 private:
  std::size_t count_;
  Clock::duration window_;
  Clock::duration first_wait_;
  std::vector<Clock::time_point> made_;
};

}  // namespace shell
