#pragma once
// Time that jumps to each deadline the loop sleeps until, recording the deadlines.

#include <functional>
#include <vector>

#include "agent/loop_select.hpp"
#include "common/clock.hpp"

namespace quelto::agent::testing {

struct VirtualTime {
  ManualMonotonicClock clock;
  std::vector<TimePoint> sleeps;

  Alarm alarm() {
    return [this](TimePoint deadline, const std::function<void()>& wake) {
      sleeps.push_back(deadline);
      if (deadline > clock.now()) clock.advance(deadline - clock.now());
      wake();
    };
  }
};

}  // namespace quelto::agent::testing
