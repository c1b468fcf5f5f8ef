/*
 * Streams a synthetic model to disk from front to back: header, mel filters, vocabulary, then
 * encoder and decoder tensors. writeWhisperModel drives one ModelWriter, whose generator state and
 * sticky ok_ flag are shared by every write, so the seed and the order of the calls together
 * decide the bytes. The decoder's final norm and designedLogit work as a pair: the first discards
 * what the random layers computed, the second then sets the score of each token.
 */
#include "whisper_model_file.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace cdl::test {
namespace {

constexpr int32_t kAudioContext = 1500;
constexpr int32_t kTextContext = 448;
constexpr int32_t kMels = 80;
constexpr int32_t kFftBins = 201;
// Indices 0 to 1500 in steps of 0.02 s, so index 50 is 1 s and index 1500 is 30 s. They take the
// last ids of the vocabulary.
constexpr int32_t kTimestamps = 1501;
constexpr int32_t kHelloToken = 1000;
constexpr int32_t kBlankToken = 220;

// Rebiases the exponent from 127 to 15 and keeps the top 10 of 23 mantissa bits: 1.0f gives
// 0x3C00, and 14.8f gives 0x4B66, which reads back as 14.796875.
uint16_t halfOf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  int32_t exponent = int32_t((bits >> 23) & 0xFF) - 127 + 15;
  uint32_t mantissa = bits & 0x7FFFFFu;
  if (exponent <= 0) return uint16_t(sign);  // tiny values become zero
  // From 65536 up the result is infinity; a NaN ends here too, as its mantissa is dropped.
  if (exponent >= 31) return uint16_t(sign | 0x7C00u);
  // Round to nearest.
  uint32_t half = sign | (uint32_t(exponent) << 10) | (mantissa >> 13);
  // Bit 12 is the highest one dropped. A carry out of a full mantissa moves into the exponent, as
  // it should: 0.99999f goes from 0x3BFF to 0x3C00, which is 1.0.
  if (mantissa & 0x1000u) ++half;
  return uint16_t(half);
}

class ModelWriter {
 public:
  // The xorshift generator would stay at zero for ever, so seed 0 is taken as 1. The caller keeps
  // ownership of the file and closes it.
  ModelWriter(std::FILE* file, uint32_t seed) : file_(file), random_(seed ? seed : 1) {}

  void i32(int32_t v) { bytes(&v, 4); }
  // After the first short write nothing more is written and ok_ stays false, so callers need to
  // check only once, at the end.
  void bytes(const void* data, size_t n) { ok_ = ok_ && std::fwrite(data, 1, n, file_) == n; }
  bool ok() const { return ok_; }

  // One xorshift step, then the low 24 bits mapped to [-scale, scale). From state 1 the step gives
  // 270369, so the result is about -0.968 * scale.
  float uniform(float scale) {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 17;
    random_ ^= random_ << 5;
    return (float(random_ & 0xFFFFFF) / float(0x800000) - 1.0f) * scale;
  }

  // One tensor: dims, name, type (0 f32, 1 f16), then ne0 * ne1 * ne2 values from fill(index).
  template <typename Fill>
  void tensor(const std::string& name, std::vector<int32_t> dims, bool half, Fill fill) {
    i32(int32_t(dims.size()));
    i32(int32_t(name.size()));
    i32(half ? 1 : 0);
    int64_t count = 1;
    for (int32_t d : dims) {
      i32(d);
      count *= d;
    }
    bytes(name.data(), name.size());
    // Values go out in 64 KiB blocks, so a large tensor is never held whole. The limit is a
    // multiple of both value sizes, so a block fills it exactly.
    std::vector<char> block;
    block.reserve(1 << 16);
    for (int64_t i = 0; i < count; ++i) {
      const float v = fill(i);
      if (half) {
        const uint16_t h = halfOf(v);
        block.insert(block.end(), reinterpret_cast<const char*>(&h),
                     reinterpret_cast<const char*>(&h) + 2);
      } else {
        block.insert(block.end(), reinterpret_cast<const char*>(&v),
                     reinterpret_cast<const char*>(&v) + 4);
      }
      if (block.size() >= (1 << 16)) {
        bytes(block.data(), block.size());
        block.clear();
      }
    }
    bytes(block.data(), block.size());
  }

  void random(const std::string& name, std::vector<int32_t> dims, bool half, float scale) {
    tensor(name, std::move(dims), half, [&](int64_t) { return uniform(scale); });
  }
  void constant(const std::string& name, std::vector<int32_t> dims, float value) {
    tensor(name, std::move(dims), false, [&](int64_t) { return value; });
  }

 private:
  std::FILE* file_;
  uint32_t random_;
  bool ok_ = true;
};

// The logit of each token for the fixed final hidden state (1, 0, 0, ...): the first greedy step
// (timestamps above 1 s barred) picks " hello"; the next is forced to a timestamp by the mass of
// the many middle ones and takes the last (30 s); then only the end of text beats it.
float designedLogit(int32_t token, int32_t eot, int32_t firstTimestamp) {
  if (token == kHelloToken) return 21.0f;
  if (token == eot) return 22.0f;
  // Negative for ids below the first timestamp, which then fall through to 0.
  const int32_t t = token - firstTimestamp;
  if (t == kTimestamps - 1) return 21.5f;
  // Each of these 1449 scores less than " hello", but their exponentials add up to about e^22.08,
  // more than the e^22 of end of text.
  if (t > 50 && t < kTimestamps - 1) return 14.8f;
  return 0.0f;
}

void layerTensors(ModelWriter& w, const std::string& prefix, int32_t n, bool cross) {
  const float s = 0.05f;
  // Of the four projections only the key has no bias. Reordering these calls would change the
  // random values of all later tensors.
  auto block = [&](const std::string& at) {
    w.constant(at + "_ln.weight", {n}, 1.0f);
    w.constant(at + "_ln.bias", {n}, 0.0f);
    w.random(at + ".query.weight", {n, n}, true, s);
    w.random(at + ".query.bias", {n}, false, s);
    w.random(at + ".key.weight", {n, n}, true, s);
    w.random(at + ".value.weight", {n, n}, true, s);
    w.random(at + ".value.bias", {n}, false, s);
    w.random(at + ".out.weight", {n, n}, true, s);
    w.random(at + ".out.bias", {n}, false, s);
  };
  w.constant(prefix + "mlp_ln.weight", {n}, 1.0f);
  w.constant(prefix + "mlp_ln.bias", {n}, 0.0f);
  w.random(prefix + "mlp.0.weight", {n, 4 * n}, true, s);
  w.random(prefix + "mlp.0.bias", {4 * n}, false, s);
  w.random(prefix + "mlp.2.weight", {4 * n, n}, true, s);
  w.random(prefix + "mlp.2.bias", {n}, false, s);
  block(prefix + "attn");
  if (cross) block(prefix + "cross_attn");
}

}  // namespace

WhisperModelShape smallMultilingualShape() { return {}; }

WhisperModelShape englishOnlyShape() {
  WhisperModelShape shape;
  shape.vocab = 51864;
  shape.seed = 2;
  return shape;
}

WhisperModelShape tinyShape() {
  WhisperModelShape shape;
  shape.state = 384;
  // 384 / 6 gives 64 values per head, as in the default shape.
  shape.heads = 6;
  shape.seed = 3;
  return shape;
}

int64_t writeWhisperModel(const std::string& path, const WhisperModelShape& shape) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return -1;
  ModelWriter w(file, shape.seed);
  const int32_t n = shape.state;
  const bool multilingual = shape.vocab >= 51865;
  // Also the number of text tokens, since their ids run from 0 to eot - 1.
  const int32_t eot = multilingual ? 50257 : 50256;
  // 51865 - 1501 = 50364 for a multilingual vocabulary, 50363 for the English one.
  const int32_t firstTimestamp = shape.vocab - kTimestamps;

  w.i32(0x67676d6c);  // "ggml"
  // The fields are known by position alone. State, heads and layers appear twice, for the encoder
  // and then the decoder, which have the same size here.
  for (int32_t v : {shape.vocab, kAudioContext, n, shape.heads, shape.layers, kTextContext, n,
                    shape.heads, shape.layers, kMels, int32_t(1)})
    w.i32(v);
  w.i32(kMels);
  w.i32(kFftBins);
  for (int32_t i = 0; i < kMels * kFftBins; ++i) {
    const float filter = std::fabs(w.uniform(0.02f));
    w.bytes(&filter, 4);
  }
  // The text tokens; the engine names the special ones itself.
  w.i32(eot);
  for (int32_t i = 0; i < eot; ++i) {
    // The number keeps every filler word distinct. A token's id is its position in this list.
    std::string word = i == kBlankToken   ? std::string(" ")
                       : i == kHelloToken ? std::string(" hello")
                                          : "w" + std::to_string(i);
    w.i32(int32_t(word.size()));
    w.bytes(word.data(), word.size());
  }

  const float s = 0.05f;
  w.random("encoder.positional_embedding", {n, kAudioContext}, false, s);
  w.random("encoder.conv1.weight", {3, kMels, n}, true, s);
  w.random("encoder.conv1.bias", {1, n}, false, s);
  w.random("encoder.conv2.weight", {3, n, n}, true, s);
  w.random("encoder.conv2.bias", {1, n}, false, s);
  w.constant("encoder.ln_post.weight", {n}, 1.0f);
  w.constant("encoder.ln_post.bias", {n}, 0.0f);
  for (int32_t i = 0; i < shape.layers; ++i)
    layerTensors(w, "encoder.blocks." + std::to_string(i) + ".", n, false);

  w.random("decoder.positional_embedding", {n, kTextContext}, false, s);
  // ne0 is n, so i / n is the token and i % n the column. With n = 64, value 64000 is column 0 of
  // token 1000 and gets 21.0.
  w.tensor("decoder.token_embedding.weight", {n, shape.vocab}, true, [&](int64_t i) {
    const int32_t token = int32_t(i / n);
    return i % n == 0 ? designedLogit(token, eot, firstTimestamp) : w.uniform(s);
  });
  // A zero norm weight and a unit bias make the final hidden state (1, 0, 0, ...) whatever the
  // input, so the logits are the embedding's first column.
  w.constant("decoder.ln.weight", {n}, 0.0f);
  w.tensor("decoder.ln.bias", {n}, false, [](int64_t i) { return i == 0 ? 1.0f : 0.0f; });
  for (int32_t i = 0; i < shape.layers; ++i)
    layerTensors(w, "decoder.blocks." + std::to_string(i) + ".", n, true);

  const bool ok = w.ok();
  // The position must be read before fclose ends the stream. fclose flushes what is still
  // buffered, so its failure counts as a failed write.
  const long size = std::ftell(file);
  if (std::fclose(file) != 0 || !ok) return -1;
  return size;
}

}  // namespace cdl::test
