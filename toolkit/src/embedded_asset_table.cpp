/*
 * Holds brotli-compressed assets by path, decompressing one on each get, and collects the policy
 * hash sources served with them: global ones for every path and page ones per path. policy_hashes
 * lists global sources first, then the path's own.
 */
#include "toolkit/embedded_asset_table.hpp"

#include <brotli/decode.h>

namespace tk {

void EmbeddedAssetTable::add(std::string_view path, EmbeddedAsset asset) {
  // A second add for the same path replaces the earlier asset.
  assets_.insert_or_assign(std::string(path), asset);
}

void EmbeddedAssetTable::add_policy_hash(std::string_view path, std::string_view source) {
  auto it = page_hashes_.find(path);
  if (it == page_hashes_.end()) it = page_hashes_.emplace(std::string(path), std::vector<std::string_view>{}).first;
  // Only the view is stored, so the text behind source must outlive the table.
  it->second.push_back(source);
}

void EmbeddedAssetTable::add_global_policy_hash(std::string_view source) { global_hashes_.push_back(source); }

std::optional<EmbeddedAsset> EmbeddedAssetTable::stored(std::string_view path) const {
  auto it = assets_.find(path);
  if (it == assets_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  auto asset = stored(path);
  if (!asset) return std::nullopt;
  // A stream that fails to decode or does not match the recorded size yields nothing, just as an
  // unknown path does.
  return brotli_decompress(asset->compressed, asset->size);
}

std::vector<std::string> EmbeddedAssetTable::paths() const {
  std::vector<std::string> out;
  out.reserve(assets_.size());
  for (const auto& [path, asset] : assets_) out.push_back(path);
  return out;
}

std::vector<std::string> EmbeddedAssetTable::policy_hashes(std::string_view path) const {
  std::vector<std::string> out(global_hashes_.begin(), global_hashes_.end());
  if (auto it = page_hashes_.find(path); it != page_hashes_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::optional<std::string> brotli_decompress(std::string_view compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  // One extra byte of room would hide a stream longer than announced, so the
  // buffer is exact and anything that does not fit is a failure.
  auto result = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                        &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // decoded comes back as the bytes written, so a stream shorter than announced is refused as
  // well.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return std::nullopt;
  return out;
}

}  // namespace tk
