// The toolkit's own builder for the library's event parser. The library's
// callback parser was the obvious way to cap the depth, but it looks through
// the enclosing container each time an object closes: n objects side by side
// cost n² steps. Here each event costs the same whatever came before it.

#include "json_depth.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace tk::json_depth {

namespace {

using json = nlohmann::json;

// Builds the document from the parser's events. The containers being filled
// are on an explicit stack, outermost first; each points into its parent,
// which gets nothing new while the child is open, so the pointers hold. A
// container that would open past the limit is counted, with everything inside
// it, and never built.
class Builder {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t& value) { return put(json(std::move(value))); }  // never from text

  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (skipped_ == 0) key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception&) {
    failed_ = true;
    return false;
  }

  bool failed() const { return failed_; }
  bool too_deep() const { return too_deep_; }
  json take() { return std::move(root_); }

 private:
  bool put(json value) {
    if (skipped_ == 0) place(std::move(value));
    return true;
  }

  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      auto& items = parent.get_ref<json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    // A name given twice keeps its last value, as the library's own parsers do.
    json& member = parent.get_ref<json::object_t&>()[std::move(key_)];
    member = std::move(value);
    return &member;
  }

  bool open(json::value_t type) {
    if (skipped_ > 0 || open_.size() >= max_depth_) {
      too_deep_ = true;
      ++skipped_;
      return true;
    }
    open_.push_back(place(json(type)));
    return true;
  }

  bool close() {
    if (skipped_ > 0) {
      --skipped_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  const std::size_t max_depth_;
  json root_;
  std::vector<json*> open_;
  std::size_t skipped_ = 0;  // containers open from the first one past the limit inward
  json::string_t key_;
  bool too_deep_ = false;
  bool failed_ = false;
};

}  // namespace

Parsed parse_within(std::string_view text, std::size_t max_depth) {
  Builder builder(max_depth);
  Parsed out;
  try {
    json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true,
                    /*ignore_comments=*/false);
    out.value = builder.failed() ? json(json::value_t::discarded) : builder.take();
  } catch (const std::exception&) {
    out.value = json(json::value_t::discarded);
  }
  out.too_deep = builder.too_deep();
  return out;
}

}  // namespace tk::json_depth
