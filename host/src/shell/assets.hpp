// The asset table: the page's files as brotli streams compiled into the
// program, decoded anew for every request. Plain C++, no GTK.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace drevanto::shell {

using Bytes = std::vector<std::uint8_t>;

// One stored file: its key ("/" + path) and its brotli stream.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> stored;
};

class AssetTable {
 public:
  using PageHashes = std::map<std::string, std::vector<std::string>, std::less<>>;

  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> csp_hashes, PageHashes page_hashes);

  // Nothing to prepare: the table is constant and decoded on demand.
  void prepare() const {}

  // The decoded bytes of the entry under `key`; nothing for a missing key or
  // a stream that does not decode.
  std::optional<Bytes> get(std::string_view key) const;

  // Every key with its stored (compressed) stream, in key order.
  std::vector<AssetEntry> list() const;

  // The policy hashes to add to every page's policy, then those of `page`.
  std::vector<std::string> csp_hashes(std::string_view page) const;

 private:
  std::unordered_map<std::string_view, std::span<const std::uint8_t>> entries_;
  std::vector<std::string> global_hashes_;
  PageHashes page_hashes_;
};

// Decodes one brotli stream with 4,096-byte windows; nothing when it is not a
// complete, valid stream.
std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> stream);

}  // namespace drevanto::shell
