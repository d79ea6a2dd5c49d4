/*
 * The table maps each key to its compressed stream, holding views of the entries' storage, so that
 * storage must outlive it. get runs brotli_decode on every call, list gives a key-sorted copy, and
 * csp_hashes joins the global hashes with a page's own. brotli_decode feeds the stream to one
 * decoder in chunks of at most 4,096 bytes and drains a 4,096-byte buffer into the result after
 * each step.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace drevanto::shell {

AssetTable::AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> csp_hashes,
                       PageHashes page_hashes)
    : global_hashes_(csp_hashes.begin(), csp_hashes.end()), page_hashes_(std::move(page_hashes)) {
  // emplace keeps the first entry of a duplicate key and ignores later ones.
  for (const auto& entry : entries) entries_.emplace(entry.key, entry.stored);
}

std::optional<Bytes> AssetTable::get(std::string_view key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return brotli_decode(found->second);
}

std::vector<AssetEntry> AssetTable::list() const {
  std::vector<AssetEntry> all;
  all.reserve(entries_.size());
  for (const auto& [key, stored] : entries_) all.push_back({key, stored});
  // The unordered map keeps no order, so the keys are sorted here.
  std::ranges::sort(all, {}, &AssetEntry::key);
  return all;
}

std::vector<std::string> AssetTable::csp_hashes(std::string_view page) const {
  std::vector<std::string> hashes = global_hashes_;
  if (const auto found = page_hashes_.find(page); found != page_hashes_.end()) {
    hashes.insert(hashes.end(), found->second.begin(), found->second.end());
  }
  return hashes;
}

std::optional<Bytes> brotli_decode(std::span<const std::uint8_t> stream) {
  constexpr std::size_t window = 4096;
  const std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  Bytes out;
  out.reserve(stream.size());
  std::uint8_t buffer[window];
  std::size_t offset = 0;
  for (;;) {
    // A 10,000-byte stream is offered as 4,096, then 4,096, then 1,808 bytes, unless the decoder
    // takes less in a step.
    std::size_t available_in = std::min(window, stream.size() - offset);
    const std::uint8_t* next_in = stream.data() + offset;
    std::size_t available_out = window;
    std::uint8_t* next_out = buffer;
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder may take less than it was offered, so the offset follows next_in rather than the
    // chunk size.
    offset = static_cast<std::size_t>(next_in - stream.data());
    out.insert(out.end(), buffer, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean it is not one valid stream.
        if (offset != stream.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (offset == stream.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace drevanto::shell
