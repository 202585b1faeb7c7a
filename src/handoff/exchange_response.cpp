/*
 * Parses the back end's exchange answer with a SAX handler rather than a DOM, and turns HTTP
 * status codes into text. read_exchange_response feeds the body to ResponseReader. Its callbacks
 * track the nesting depth, the outer form (object or array) and the member being read, and they
 * stop the parse at the first wrong token. complete() then checks what only the end of the body
 * can show. Every error text is built from fixed words and a byte offset, never from the body.
 */
#include "handoff/exchange_response.hpp"

#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

namespace lumivane::handoff {

namespace {

using json = nlohmann::json;

// Reads the value token by token, so that a duplicate member is seen (a DOM
// parse keeps only one) and a wrong value stops the parse at once.
class ResponseReader : public nlohmann::json_sax<json> {
 public:
  // Filled in as each of our values arrives; meaningful only when the parse and complete() both
  // succeed.
  ExchangeResponse result;
  std::string problem;

  // Runs after a successful parse for what no single token shows: [true] leaves index_ at 1, and
  // {"customToken":null} never sets seen_success_, so both fail here.
  bool complete() {
    if (!problem.empty()) return false;
    if (form_ == Form::Array && index_ != 2) return fail("expected an array of two elements");
    if (form_ == Form::Object && !seen_success_) return fail("missing field `success`");
    return true;
  }

  // Each scalar callback first keeps its value, if it is one we read, in value_bool_ or
  // value_string_, then lets scalar() judge its Kind by where it stands.
  bool null() override { return scalar(Kind::Null); }
  bool boolean(bool v) override {
    value_bool_ = v;
    return scalar(Kind::Bool);
  }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Kind::Other); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other); }
  bool string(string_t& v) override {
    value_string_ = std::move(v);
    return scalar(Kind::String);
  }
  bool binary(binary_t&) override { return scalar(Kind::Other); }

  bool start_object(std::size_t) override { return open(Form::Object, "invalid type: map"); }
  bool key(string_t& k) override {
    // A key below the outer object belongs to a skipped member and is ignored.
    if (depth_ != 1) return true;
    field_ = Field::Unknown;
    if (k == "success") field_ = Field::Success;
    if (k == "customToken") field_ = Field::Token;
    // Duplicates are caught at the second key, before its value is read; a repeated unknown member
    // is not checked.
    if (field_ == Field::Success && seen_success_) return fail("duplicate field `success`");
    if (field_ == Field::Token && seen_token_) return fail("duplicate field `customToken`");
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return open(Form::Array, "invalid type: sequence"); }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Reached on syntax errors, including anything but white space after the value in strict mode; a
  // callback that returned false ends the parse without coming here, so its own text stays.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // nlohmann's own message quotes the last token read: never pass it on.
    if (problem.empty()) problem = "invalid JSON at byte " + std::to_string(position);
    return false;
  }

 private:
  enum class Form { None, Object, Array };
  enum class Field { Unknown, Success, Token };
  enum class Kind { Null, Bool, String, Other };

  // A value inside a member that is not ours, at any depth.
  bool skipping() const { return form_ == Form::Object && field_ == Field::Unknown; }

  // The outer value sets the form; a container inside one of our members is a wrong type.
  bool open(Form form, const char* wrong_type) {
    if (depth_ == 0) form_ = form;
    // At depth 1 a container would be the value of success, of customToken or of an array slot,
    // all scalars; only an unknown member may hold one, so [true,[1]] fails and
    // {"x":[1],"success":true} goes on.
    if (depth_ == 1 && !skipping()) return fail(wrong_type);
    ++depth_;
    return true;
  }

  bool fail(std::string text) {
    if (problem.empty()) problem = std::move(text);
    return false;
  }

  bool scalar(Kind kind) {
    // A bare scalar as the whole body, such as true or null.
    if (depth_ == 0) return fail("invalid type: expected a map or a sequence");
    // Depth above 1 is reached only under an unknown member, since open() refuses containers
    // everywhere else.
    if (depth_ > 1) return true;  // inside a skipped member
    if (form_ == Form::Array) {
      // Position in the array: slot 0 is success and slot 1 the token, so [false,null] gives
      // success false and no token.
      const std::size_t i = index_++;
      if (i == 0) return take_success(kind);
      if (i == 1) return take_token(kind);
      return fail("expected an array of two elements");
    }
    // A seen_ flag is raised by the value, not the key, so key() finds it set when the same name
    // comes again.
    switch (field_) {
      case Field::Success:
        seen_success_ = true;
        return take_success(kind);
      case Field::Token:
        seen_token_ = true;
        return take_token(kind);
      case Field::Unknown:
        return true;
    }
    return true;
  }
  bool take_success(Kind kind) {
    if (kind != Kind::Bool) return fail("invalid type for `success`: expected a boolean");
    result.success = value_bool_;
    return true;
  }
  bool take_token(Kind kind) {
    if (kind == Kind::Null) {
      result.custom_token.reset();
      return true;
    }
    if (kind != Kind::String) return fail("invalid type for `customToken`: expected a string or null");
    result.custom_token = std::move(value_string_);
    return true;
  }

  // depth_ counts open containers: 0 before the outer value, 1 directly inside it.
  Form form_ = Form::None;
  Field field_ = Field::Unknown;
  int depth_ = 0;
  std::size_t index_ = 0;
  bool seen_success_ = false;
  bool seen_token_ = false;
  bool value_bool_ = false;
  std::string value_string_;
};

}  // namespace

tk::Result<ExchangeResponse> read_exchange_response(std::string_view body) {
  ResponseReader reader;
  bool ok = false;
  try {
    // Strict mode makes anything but white space after the value a parse error.
    ok = json::sax_parse(body.begin(), body.end(), &reader, json::input_format_t::json, true);
  } catch (const std::exception&) {
    // Any exception, from the parser or from an allocation, counts as an unreadable body.
    ok = false;
  }
  // complete() runs only after a successful parse; the fallback text covers a failure that set no
  // problem.
  if (!ok || !reader.complete()) {
    return tk::make_error("error decoding response body: " +
                          (reader.problem.empty() ? std::string("unreadable JSON") : reader.problem));
  }
  return reader.result;
}

std::string format_status_code(long code) {
  // Built on first call; a code that is not in it, such as 299 or -1, keeps just its number.
  static const std::map<long, std::string_view> kPhrases = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string text = std::to_string(code);
  if (auto it = kPhrases.find(code); it != kPhrases.end()) {
    text += ' ';
    text += it->second;
  }
  return text;
}

}  // namespace lumivane::handoff
