/*
 * Decodes a Brotli stream into a string whose final size is not known beforehand: the decoder
 * keeps its state between rounds while the output buffer grows. Bytes are returned only if the
 * stream ends exactly where the input does.
 */
#include "vorel/assets/brotli_stream.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include <brotli/decode.h>

namespace vorel {

std::optional<std::string> brotli_decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) throw std::bad_alloc();

  // Text assets shrink four- to fivefold; start there and double as needed.
  std::string out(std::max<std::size_t>(stream.size() * 4, 256), '\0');
  std::size_t avail_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t total_out = 0;
  for (;;) {
    std::size_t avail_out = out.size() - total_out;
    // Worked out anew each round, since growing the string may move its storage.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + total_out;
    auto result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, &total_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (avail_in != 0) return std::nullopt;
        out.resize(total_out);
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // A 100-byte stream gets 400 bytes of room, then 800, then 1600; what was already decoded
        // is kept.
        out.resize(out.size() * 2);
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: it is truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace vorel
