#pragma once

// A system-browser opener that records what it is asked to open and fails
// with `failure` while the flag is set; its hand-off gate runs on a clock
// the test moves.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/services.hpp"

namespace lumivane::testing {

// A steady clock that only moves when the test says so.
class ManualClock {
 public:
  tk::HandOffGate::Clock clock() const {
    return [now = now_] { return *now; };
  }
  void advance(std::chrono::steady_clock::duration d) { *now_ += d; }
  // Past the pause that the gate keeps between hand-offs without a press.
  void pass_the_pause() { advance(tk::kHandOffPause); }

 private:
  std::shared_ptr<std::chrono::steady_clock::time_point> now_ =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::hours(1));
};

inline std::unique_ptr<tk::SystemOpener> recording_opener(std::vector<std::string>& opened, const bool& fails,
                                                          std::string failure, const ManualClock& clock = {}) {
  return std::make_unique<tk::SystemOpener>(
      [&opened, &fails, failure](const std::string& url) -> tk::Status {
        opened.push_back(url);
        if (fails) return tk::make_error(failure);
        return {};
      },
      clock.clock());
}

}  // namespace lumivane::testing
