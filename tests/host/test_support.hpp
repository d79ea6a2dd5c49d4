// Helpers shared by the host unit tests.
#pragma once

#include <brotli/encode.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shell/assets.hpp"

namespace drevanto::test {

// Reads the whole file in binary mode, so bytes come back without any newline translation.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string text_of(const shell::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

inline shell::Bytes brotli(std::string_view data) {
  // `size` goes in as the room available, with 16 spare bytes beyond the encoder's worst case. The
  // call sets it to the length actually written.
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  shell::Bytes out(size);
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, out.data());
  // Shrinks the buffer to the compressed length the encoder reported.
  out.resize(size);
  return out;
}

}  // namespace drevanto::test

namespace drevanto::generated {
// The test table without a page (tests/host/fixtures).
shell::AssetTable pageless_assets();
}  // namespace drevanto::generated
