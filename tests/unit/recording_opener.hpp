#pragma once

// A system-browser opener that records what it is asked to open and fails
// with `failure` while the flag is set.

#include <memory>
#include <string>
#include <vector>

#include "toolkit/services.hpp"

namespace lumivane::testing {

inline std::unique_ptr<tk::SystemOpener> recording_opener(std::vector<std::string>& opened, const bool& fails,
                                                          std::string failure) {
  return std::make_unique<tk::SystemOpener>([&opened, &fails, failure](const std::string& url) -> tk::Status {
    opened.push_back(url);
    if (fails) return tk::make_error(failure);
    return {};
  });
}

}  // namespace lumivane::testing
