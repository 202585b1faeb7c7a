#pragma once

#include <string>
#include <string_view>

namespace lumivane::auth {

struct PkcePair {
  std::string verifier;
  std::string challenge;
};

// Unpadded URL-safe base64 (RFC 4648, section 5).
std::string base64url_no_pad(std::string_view bytes);
// 32 bytes from the system's secure generator, as 43 base64url characters.
std::string random_token();
// The S256 challenge of a verifier (RFC 7636, section 4.2).
std::string s256_challenge(std::string_view verifier);
PkcePair generate_pkce_pair();
// Same length and same bytes, compared in constant time.
bool secrets_equal(std::string_view a, std::string_view b);

}  // namespace lumivane::auth
