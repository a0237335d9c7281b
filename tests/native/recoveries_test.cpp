// The bound on loading a page again after its web process ended, on a clock the test sets: three
// reloads in any minute, each waiting twice as long as the one before it in that minute.
#include "shell/recoveries.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using namespace std::chrono_literals;
using shell::Recoveries;
using Duration = Recoveries::Clock::duration;

TEST(Recoveries, ThreeInAnyMinuteEachWaitingLonger) {
  Recoveries recoveries(3, 60s, 250ms);
  const Recoveries::Clock::time_point start{};
  struct Step {
    Duration at;  // after the first crash
    std::optional<Duration> wait;
  };
  const Step steps[] = {
      {0s, 250ms},
      {1s, 500ms},
      {2s, 1s},
      {3s, std::nullopt},
      // The first reload is exactly a minute old: still inside the window.
      {60s, std::nullopt},
      // Now it has left it; the two still inside make this the third of its minute.
      {60s + 1ns, 1s},
      {61s, std::nullopt},
      // The one at 1 s has left too, but the later two are still inside.
      {61s + 1ns, 1s},
      {62s, std::nullopt},
      // Long after the last crash the waits start over.
      {10min, 250ms},
      {10min + 1s, 500ms},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::chrono::duration<double>(step.at).count());
    EXPECT_EQ(recoveries.admit(start + step.at), step.wait);
  }
}

}  // namespace
