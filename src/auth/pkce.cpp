/*
 * Produces PKCE values with libsodium: random 32-byte tokens, used as both verifier and state, in
 * unpadded base64url, and the verifier's SHA-256 challenge. secrets_equal lets the return link's
 * state be checked in constant time.
 */
#include "auth/pkce.hpp"

#include <sodium.h>

#include <array>

#include "toolkit/app.hpp"

namespace lumivane::auth {

namespace {
void ensure_sodium() {
  // Idempotent and thread-safe; without it the generator cannot be trusted.
  if (sodium_init() < 0) tk::fatal("libsodium could not be initialised");
}
}  // namespace

std::string base64url_no_pad(std::string_view bytes) {
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // ENCODED_LEN counts a terminating NUL; for 32 bytes, the buffer holds 43 characters plus the
  // NUL, 44 in all.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string random_token() {
  ensure_sodium();
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string token = base64url_no_pad(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Only the raw random bytes are wiped; the encoded token returned is the only copy kept.
  sodium_memzero(bytes.data(), bytes.size());
  return token;
}

std::string s256_challenge(std::string_view verifier) {
  ensure_sodium();
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url_no_pad(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

PkcePair generate_pkce_pair() {
  PkcePair pair;
  pair.verifier = random_token();
  pair.challenge = s256_challenge(pair.verifier);
  return pair;
}

bool secrets_equal(std::string_view a, std::string_view b) {
  // The lengths are compared first in ordinary time, so only the byte comparison runs in constant
  // time.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumivane::auth
