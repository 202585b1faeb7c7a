#pragma once

// Internal: JSON text from outside, parsed in one pass, in time and memory
// linear in its size, without building anything nested deeper than a limit.
// The parser keeps its own nesting on the heap; the limit keeps whatever
// walks the document afterwards (copies, comparisons, destruction) from
// meeting an unbounded depth.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tk::json_depth {

struct Parsed {
  nlohmann::json value;   // discarded when the text is not JSON
  bool too_deep = false;  // an array or object lay past the limit; it was skipped, never built
};

// `max_depth` arrays and objects inside one another are read; one more is
// not. A text past the limit is still read to its end, so that one that is
// also no JSON is known as such; its `value` is then only what was built
// around the skipped parts, and is not to be used.
Parsed parse_within(std::string_view text, std::size_t max_depth);

}  // namespace tk::json_depth
