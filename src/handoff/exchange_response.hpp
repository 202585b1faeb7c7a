#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "toolkit/result.hpp"

namespace lumivane::handoff {

// The back end's answer to a code exchange.
struct ExchangeResponse {
  bool success = false;
  std::optional<std::string> custom_token;  // absent or null: nothing
};

// Strict reader: an object with a boolean "success" and an optional string or
// null "customToken" (other members skipped), or the array [success, token].
// A duplicate member, a missing "success", a wrong type, invalid JSON or
// anything but white space after the value is an error. The error text never
// quotes the body, which may hold a token.
tk::Result<ExchangeResponse> read_exchange_response(std::string_view body);

// "200 OK", "500 Internal Server Error"; a code without a standard phrase alone.
std::string format_status_code(long code);

}  // namespace lumivane::handoff
