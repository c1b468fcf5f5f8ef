#pragma once

#include <cstdint>
#include <string>

namespace cdl::test {

// The shape of a generated whisper model (ggml layout: magic, hyper-parameters, mel filters,
// vocabulary, named tensors). Weights are seeded random numbers, except the decoder's final
// norm and the token embedding's first column, which make every window decode the same short
// sequence (" hello", a timestamp at 30 s, end of text), so recognition runs without falling
// back to sampling. Nothing about recognition quality can be learnt from it.
struct WhisperModelShape {
  int32_t vocab = 51865;  // 51865 and more: multilingual; 51864: English only
  int32_t state = 64;
  int32_t heads = 1;
  int32_t layers = 4;  // 4 reads as "tiny"
  uint32_t seed = 1;
};

// A multilingual model of a few MB.
WhisperModelShape smallMultilingualShape();
// An English-only (51864 tokens) model of a few MB.
WhisperModelShape englishOnlyShape();
// The shape of the published tiny model (about 75 MB).
WhisperModelShape tinyShape();

// Writes the model file; returns its size in bytes, or -1 when it cannot be written.
int64_t writeWhisperModel(const std::string& path, const WhisperModelShape& shape);

}  // namespace cdl::test
