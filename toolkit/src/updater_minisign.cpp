// Minisign signatures, checked with libsodium: the key id must match, the
// Ed25519 signature must cover the package (BLAKE2b-512 prehash for "ED",
// the raw bytes for the legacy "Ed"), and the global signature must cover
// the signature and its trusted comment.

#include <sodium.h>

#include <array>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "toolkit/updater.hpp"

namespace tk::minisign {

namespace {

// Required prefixes of the first and third lines of minisign files. Only the prefix is checked;
// the text after the untrusted one is never read.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Filled from the decoded key line: key_id from bytes 2 to 9, key from the 32 bytes after them.
struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The output buffer is as long as the text, which is enough because base64 decodes shorter. The
// whole input must be consumed with nothing ignored, so trailing junk or a newline fails. The
// vector is then cut to the decoded length.
std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  std::vector<unsigned char> out(text.size());
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Lines without their "\n" or "\r\n"; a last line without a newline counts too.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb" gives "a" and "b", and "a\n" gives just "a". An empty line in the middle is kept as
  // an empty view. The views point into text, so they live only as long as it does.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Bytes go out from index 7 down to 0, high nibble first. An id whose byte 7 is 0x1F therefore
// starts with "1F".
std::string key_id_hex(const std::array<unsigned char, 8>& id) {
  // Minisign prints the id as a little-endian number.
  static const char* digits = "0123456789ABCDEF";
  std::string hex;
  for (int i = 7; i >= 0; --i) {
    hex += digits[id[i] >> 4];
    hex += digits[id[i] & 0xf];
  }
  return hex;
}

// A setting that starts with the untrusted-comment prefix is taken as the key file itself;
// anything else is base64-decoded first and must decode to such a file. The second line must then
// decode to exactly 42 bytes: the two-byte "Ed" tag, the 8-byte id and the 32-byte key.
Result<PublicKey> parse_public_key(const std::string& setting) {
  std::string file_text = setting;
  if (setting.rfind(kUntrusted, 0) != 0) {
    auto decoded = base64_decode(setting);
    if (!decoded) return make_error("the updater public key is not base64");
    file_text.assign(decoded->begin(), decoded->end());
  }
  auto lines = split_lines(file_text);
  if (lines.size() < 2 || lines[0].rfind(kUntrusted, 0) != 0) {
    return make_error("the updater public key is not a minisign public-key file");
  }
  auto raw = base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return make_error("the updater public key is not an Ed25519 minisign key");
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, crypto_sign_PUBLICKEYBYTES);
  return key;
}

// The four lines of a signature file, decoded.
struct Signature {
  // True for the "ED" tag and false for "Ed". It chooses whether verify checks the Ed25519
  // signature over a hash or over the raw data.
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string_view trusted_comment;  // into the text
  std::array<unsigned char, crypto_sign_BYTES> global{};
};

// Only the first four lines are read, and any after them are ignored. The signature line must
// decode to 74 bytes: a 2-byte tag, an 8-byte key id and a 64-byte signature. The global line must
// decode to a 64-byte signature alone.
Result<Signature> parse_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() < 4 || lines[0].rfind(kUntrusted, 0) != 0 || lines[2].rfind(kTrusted, 0) != 0) {
    return make_error("the signature is not a minisign signature file");
  }
  auto sig = base64_decode(lines[1]);
  if (!sig || sig->size() != 2 + 8 + crypto_sign_BYTES) return make_error("the signature line is malformed");
  Signature out;
  out.prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!out.prehashed && !legacy) return make_error("unsupported signature algorithm");
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, crypto_sign_BYTES);
  out.trusted_comment = lines[2].substr(kTrusted.size());
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return make_error("the global signature is malformed");
  std::memcpy(out.global.data(), global->data(), crypto_sign_BYTES);
  return out;
}

// The key, and the signature when it names that key.
Result<std::pair<PublicKey, Signature>> signer_and_signature(const std::string& signature_text,
                                                             const std::string& pubkey) {
  // Runs before every parse, so libsodium is started whichever public function is called first.
  if (sodium_init() < 0) return make_error("libsodium could not start");
  auto key = parse_public_key(pubkey);
  if (!key) return key.error();
  auto sig = parse_signature(signature_text);
  if (!sig) return sig.error();
  // The key ids are compared before any cryptography is done. A signature made with another key
  // therefore fails with both ids shown in hex, not as a bad signature.
  if (sig->key_id != key->key_id) {
    return make_error("signed with key " + key_id_hex(sig->key_id) + ", expected key " + key_id_hex(key->key_id));
  }
  // The Signature's trusted_comment views signature_text, so the pair is only usable while the
  // caller's string lives, as it does for the whole of verify.
  return std::pair{*key, *sig};
}

}  // namespace

// Parses both texts and matches the key ids but checks no signature bytes. Success means only that
// the signature names the configured key.
Status check_signer(const std::string& signature_text, const std::string& pubkey) {
  auto checked = signer_and_signature(signature_text, pubkey);
  if (!checked) return checked.error();
  return {};
}

// Runs two checks in order, both with the same public key: first the package signature over data,
// then the global signature.
Status verify(const std::vector<std::uint8_t>& data, const std::string& signature_text, const std::string& pubkey) {
  auto checked = signer_and_signature(signature_text, pubkey);
  if (!checked) return checked.error();
  const auto& [key, sig] = *checked;

  int verified;
  if (sig.prehashed) {
    // crypto_generichash_BYTES_MAX gives a 64-byte unkeyed BLAKE2b hash; for "ED" only that hash
    // is signed.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (verified != 0) return make_error("the package signature does not verify");

  // The global signature covers the 64 signature bytes followed by the trusted comment after its
  // prefix, with no separator between them. An edited comment therefore fails here even when the
  // package check passed.
  std::vector<unsigned char> signed_part(sig.signature.begin(), sig.signature.end());
  signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global.data(), signed_part.data(), signed_part.size(), key.key.data()) != 0) {
    return make_error("the trusted comment's signature does not verify");
  }
  return {};
}

}  // namespace tk::minisign
