/*
 * Remembers the times of recent reloads; admit forgets those older than the window, then refuses
 * at the bound or grants a wait that doubles.
 */
#include "recoveries.hpp"

namespace shell {

Recoveries::Recoveries(std::size_t count, Clock::duration window, Clock::duration first_wait)
    : count_(count), window_(window), first_wait_(first_wait) {}

std::optional<Recoveries::Clock::duration> Recoveries::admit(Clock::time_point now) {
  std::erase_if(made_, [&](Clock::time_point at) { return now - at > window_; });
  if (made_.size() >= count_) return std::nullopt;
  // With a first wait of 250 ms the grants are 250, then 500, then 1000 ms.
  const auto wait = first_wait_ * (Clock::rep{1} << made_.size());
  made_.push_back(now);
  return wait;
}

}  // namespace shell
