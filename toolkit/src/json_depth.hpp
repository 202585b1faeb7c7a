#pragma once

// Internal: JSON text from outside, parsed in one pass without building
// anything nested deeper than a limit. The parser keeps its own nesting on
// the heap; the limit keeps whatever walks the document afterwards (copies,
// comparisons, destruction) from meeting an unbounded depth.

#include <cstddef>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tk::json_depth {

struct Parsed {
  nlohmann::json value;   // discarded when the text is not JSON
  bool too_deep = false;  // an array or object lay past the limit; it was skipped, never built
};

// `max_depth` arrays and objects inside one another are read; one more is not.
inline Parsed parse_within(std::string_view text, std::size_t max_depth) {
  Parsed out;
  auto cap = [&out, max_depth](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
    // `depth` counts the containers already open around this one.
    const bool opens = event == nlohmann::json::parse_event_t::object_start ||
                       event == nlohmann::json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= max_depth) {
      out.too_deep = true;
      return false;
    }
    return true;
  };
  try {
    out.value = nlohmann::json::parse(text.begin(), text.end(), cap, /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    out.value = nlohmann::json(nlohmann::json::value_t::discarded);
  }
  return out;
}

}  // namespace tk::json_depth
