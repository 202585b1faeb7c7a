#pragma once

// Pages built into the program, stored Brotli-compressed and decompressed on
// every request. The stored bytes and texts are constant data that outlive
// the table: it refers to them and copies nothing.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/config.hpp"

namespace tk {

struct EmbeddedAsset {
  std::string_view compressed;  // Brotli stream
  std::size_t size = 0;         // length of the decompressed page
};

class EmbeddedAssetTable : public AssetTable {
 public:
  // Adds or replaces the page at an exact path ("/index.html").
  void add(std::string_view path, EmbeddedAsset asset);
  // A hash source ('sha256-...') for one page's inline scripts.
  void add_policy_hash(std::string_view path, std::string_view source);
  // A hash source that every page carries.
  void add_global_policy_hash(std::string_view source);

  std::optional<std::string> get(std::string_view path) const override;
  std::vector<std::string> paths() const override;
  // The global sources, then the page's own.
  std::vector<std::string> policy_hashes(std::string_view path) const override;

  // The stored (compressed) entry, for inspection.
  std::optional<EmbeddedAsset> stored(std::string_view path) const;

 private:
  // std::less<> keeps the lookups exact byte comparisons without copying the key.
  std::map<std::string, EmbeddedAsset, std::less<>> assets_;
  std::vector<std::string_view> global_hashes_;
  std::map<std::string, std::vector<std::string_view>, std::less<>> page_hashes_;
};

// Decompresses a Brotli stream whose decompressed size is known; nothing when
// the stream is corrupt or its length differs.
std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size);

}  // namespace tk
