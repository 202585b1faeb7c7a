// Build step: fills in the page's build-time values, compresses it with
// Brotli and computes the content-security policy hash of its one inline
// script, then writes a C++ source holding both. The hash is taken after the
// values are in, over the exact text that will be served.
//
//   embed_asset <input.html> <output.cpp> <namespace> <name> [PLACEHOLDER=value ...]
//
// Every placeholder must occur in the page; a value may hold only the
// characters of a URL's origin, so it can never end the string or element
// that it is written into.
//
// The output defines, in <namespace>:
//   extern const std::string_view <name>_BROTLI;       // the compressed page
//   extern const std::size_t <name>_SIZE;              // its decompressed length
//   extern const std::string_view <name>_SCRIPT_HASH;  // 'sha256-...'

#include <brotli/encode.h>
#include <sodium.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct ScriptElement {
  std::string start_tag;
  std::string text;
};

// Every <script> element outside comments, with the exact text between its
// start tag and "</script". Script content is raw text, so the first
// "</script" ends it, whatever it contains.
std::optional<std::vector<ScriptElement>> find_scripts(const std::string& html, std::string& error) {
  const std::string lc = lower(html);
  std::vector<ScriptElement> scripts;
  std::size_t pos = 0;
  while (true) {
    std::size_t comment = lc.find("<!--", pos);
    std::size_t open = lc.find("<script", pos);
    if (open == std::string::npos) break;
    if (comment != std::string::npos && comment < open) {
      std::size_t end = lc.find("-->", comment + 4);
      if (end == std::string::npos) break;
      pos = end + 3;
      continue;
    }
    char after = open + 7 < lc.size() ? lc[open + 7] : '\0';
    if (!(after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '/')) {
      pos = open + 7;
      continue;
    }
    std::size_t tag_end = lc.find('>', open);
    if (tag_end == std::string::npos) {
      error = "unterminated <script> start tag";
      return std::nullopt;
    }
    std::size_t close = lc.find("</script", tag_end + 1);
    if (close == std::string::npos) {
      error = "<script> element without </script>";
      return std::nullopt;
    }
    scripts.push_back({html.substr(open, tag_end + 1 - open), html.substr(tag_end + 1, close - tag_end - 1)});
    std::size_t close_end = lc.find('>', close);
    pos = close_end == std::string::npos ? lc.size() : close_end + 1;
  }
  return scripts;
}

bool has_src_attribute(const std::string& start_tag) {
  const std::string lc = lower(start_tag);
  for (std::size_t p = lc.find("src"); p != std::string::npos; p = lc.find("src", p + 3)) {
    char before = p > 0 ? lc[p - 1] : ' ';
    std::size_t q = p + 3;
    while (q < lc.size() && std::isspace(static_cast<unsigned char>(lc[q]))) ++q;
    if (std::isspace(static_cast<unsigned char>(before)) && q < lc.size() && (lc[q] == '=' || lc[q] == '>' || lc[q] == '/'))
      return true;
  }
  return false;
}

std::string base64(const unsigned char* data, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

// Octal escapes: unlike \x they never swallow the next character.
std::string c_string_literal(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + bytes.size() / 16 * 3 + 2);
  out += '"';
  char buf[5];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(bytes[i]));
    out += buf;
    if (i % 32 == 31 && i + 1 < bytes.size()) out += "\"\n    \"";
  }
  out += '"';
  return out;
}

bool safe_value(std::string_view value) {
  for (unsigned char c : value) {
    if (!(std::isalnum(c) || c == ':' || c == '/' || c == '.' || c == '-' || c == '[' || c == ']')) return false;
  }
  return !value.empty();
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

int fail(const std::string& input, const std::string& message) {
  std::cerr << "embed_asset: " << input << ": " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: embed_asset <input.html> <output.cpp> <namespace> <name> [PLACEHOLDER=value ...]\n";
    return 2;
  }
  const std::string input = argv[1], output = argv[2], ns = argv[3], name = argv[4];
  if (sodium_init() < 0) return fail(input, "libsodium failed to initialise");

  std::ifstream in(input, std::ios::binary);
  if (!in) return fail(input, "cannot read the file");
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  for (int i = 5; i < argc; ++i) {
    const std::string_view definition = argv[i];
    const auto equals = definition.find('=');
    if (equals == 0 || equals == std::string_view::npos) return fail(input, "not PLACEHOLDER=value: " + std::string(definition));
    const std::string_view placeholder = definition.substr(0, equals), value = definition.substr(equals + 1);
    if (!safe_value(value)) return fail(input, "unsafe value for " + std::string(placeholder) + ": " + std::string(value));
    if (html.find(placeholder) == std::string::npos) return fail(input, "no " + std::string(placeholder) + " in the page");
    replace_all(html, placeholder, value);
  }

  std::string error;
  auto scripts = find_scripts(html, error);
  if (!scripts) return fail(input, error);
  if (scripts->size() != 1 || has_src_attribute(scripts->front().start_tag)) {
    return fail(input, "expected exactly one inline <script> element, found " + std::to_string(scripts->size()) +
                           " script element(s)" + (scripts->size() == 1 ? " with a src attribute" : ""));
  }
  const std::string& script = scripts->front().text;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  const std::string hash_source = "'sha256-" + base64(digest, sizeof digest) + "'";

  std::string compressed(BrotliEncoderMaxCompressedSize(html.size()), '\0');
  std::size_t compressed_size = compressed.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, html.size(),
                             reinterpret_cast<const std::uint8_t*>(html.data()), &compressed_size,
                             reinterpret_cast<std::uint8_t*>(compressed.data()))) {
    return fail(input, "Brotli compression failed");
  }
  compressed.resize(compressed_size);

  std::ostringstream cpp;
  cpp << "// Generated by embed_asset from " << input << "; do not edit.\n"
      << "#include <cstddef>\n#include <string_view>\n\n"
      << "namespace " << ns << " {\n"
      << "namespace {\n"
      << "const char " << name << "_data[] =\n    " << c_string_literal(compressed) << ";\n"
      << "}  // namespace\n\n"
      << "extern const std::string_view " << name << "_BROTLI;\n"
      << "extern const std::size_t " << name << "_SIZE;\n"
      << "extern const std::string_view " << name << "_SCRIPT_HASH;\n"
      << "const std::string_view " << name << "_BROTLI(" << name << "_data, " << compressed.size() << ");\n"
      << "const std::size_t " << name << "_SIZE = " << html.size() << ";\n"
      << "const std::string_view " << name << "_SCRIPT_HASH = \"" << hash_source << "\";\n"
      << "}  // namespace " << ns << "\n";

  // Written in full to a temporary file first, so an interrupted build never
  // leaves a half-written source behind.
  const std::string tmp = output + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << cpp.str();
    if (!out) return fail(output, "cannot write the output");
  }
  if (std::rename(tmp.c_str(), output.c_str()) != 0) return fail(output, "cannot move the output into place");
  std::cout << "embed_asset: " << input << ": " << html.size() << " bytes -> " << compressed.size()
            << " Brotli bytes, script hash " << hash_source << "\n";
  return 0;
}
