#include "config/asset_bundle.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace vellumark::config {
namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

// Decodes one complete Brotli stream; nullopt when it is truncated, malformed or has bytes after
// its end.
std::optional<std::string> brotli_decode(std::span<const uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!decoder) return std::nullopt;

  // Start at the stored length and double: the files compress two to four times, so a few
  // rounds reach the decoded size.
  std::string out(std::max<size_t>(stream.size(), 64), '\0');
  size_t written = 0;
  const uint8_t* next_in = stream.data();
  size_t available_in = stream.size();
  for (;;) {
    auto* next_out = reinterpret_cast<uint8_t*>(out.data() + written);
    size_t available_out = out.size() - written;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the stream's end: not our file
        out.resize(written);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the stream ends early
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

std::optional<std::string> AssetBundle::get(std::string_view key) const {
  const std::span<const uint8_t>* stored = files_.find(key);
  if (stored == nullptr) return std::nullopt;
  return brotli_decode(*stored);
}

std::vector<CspHash> AssetBundle::hashes(std::string_view page) const {
  std::vector<CspHash> out(all_pages_.begin(), all_pages_.end());
  if (const std::span<const CspHash>* own = per_page_.find(page)) out.insert(out.end(), own->begin(), own->end());
  return out;
}

}  // namespace vellumark::config
