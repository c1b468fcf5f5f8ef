/*
 * Picks and loads one ggml CPU backend, vets a model file's structure, and wraps the whisper.cpp
 * calls so that an exception turns into a null, -1 or a status. cdl_engine_ready triggers the load
 * through backend() on its first call, and later calls get the same stored Backend. checkModel
 * walks the file front to back with one ModelReader and accepts it only if the walk ends exactly
 * at the file's size. The open, state and full wrappers neither load a backend nor check a model,
 * so both steps are the caller's to do first.
 */
#include "cdl_asr_engine.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "cinderlux_whisper.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

// Cuts to size - 1 bytes and terminates: a buffer of 8 takes 7 characters and the NUL. A null or
// zero-sized buffer is skipped, so a caller may leave one out.
void copyCut(char* out, size_t size, const std::string& text) {
  if (out == nullptr || size == 0) return;
  const size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

struct Backend {
  bool ready = false;
  std::string level;
  std::string why;
};

std::string libraryDirectory() {
  // The address of a function built into this library makes dladdr report this library's own file,
  // wherever it is installed.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&cdl_engine_ready), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

// ggml's own loader also scans the working directory and an environment path; only the files
// beside this library are ours, so the choice is made here: the highest score wins, 0 means the
// processor lacks that level's instructions.
Backend loadBackend() {
  Backend b;
  const std::string dir = libraryDirectory();
  if (dir.empty()) {
    b.why = "library_path_unknown";
    return b;
  }
  const std::string prefix = "libggml-cpu-";
  int bestScore = 0;
  std::string bestPath;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty loop and ends as no_cpu_code.
  // Advancing the iterator can still throw, which backend() catches.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || entry.path().extension() != ".so") continue;
    // RTLD_LOCAL keeps each candidate's symbols to itself, as the variants define the same names.
    void* handle = dlopen(entry.path().c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    using Score = int (*)();
    auto score = reinterpret_cast<Score>(dlsym(handle, "ggml_backend_score"));
    const int s = score != nullptr ? score() : 0;
    // A file without the score function counts as 0 and can never win; on equal scores the first
    // one listed stays.
    if (s > bestScore) {
      bestScore = s;
      bestPath = entry.path().string();
      // The 3 drops ".so": libggml-cpu-haswell.so has 22 characters, less 12 and 3 leaves the 7 of
      // "haswell".
      b.level = name.substr(prefix.size(), name.size() - prefix.size() - 3);
    }
    dlclose(handle);
  }
  if (bestPath.empty()) {
    b.why = "no_cpu_code";
    return b;
  }
  // A successful load is not enough: a CPU device must be registered too. On failure the level is
  // cleared, so a level is reported only with a ready backend.
  if (ggml_backend_load(bestPath.c_str()) == nullptr ||
      ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
    b.level.clear();
    b.why = "cpu_code_unloadable";
    return b;
  }
  b.ready = true;
  return b;
}

void discardLog(enum ggml_log_level, const char*, void*) {}

const Backend& backend() {
  static std::once_flag once;
  static Backend b;
  // Callers that arrive during the first load wait for it. Afterwards b is not written again, so
  // it can be read without a lock.
  std::call_once(once, [] {
    // The library prints nothing: the engine's messages would reach the program's stderr.
    whisper_log_set(discardLog, nullptr);
    try {
      b = loadBackend();
    } catch (...) {  // C edge: no exception may cross into the C caller
      // Because the lambda returns normally here, the failure is final; an exception leaving
      // call_once would let the next caller run it again.
      b = Backend{false, {}, "cpu_code_unloadable"};
    }
  });
  return b;
}

// The model file's layout (ggml's legacy whisper form), read without ggml: every value that
// would reach an assertion, a division or an index is checked first.
class ModelReader {
 public:
  explicit ModelReader(std::FILE* f) : f_(f) {}
  bool i32(int32_t& v) { return std::fread(&v, 4, 1, f_) == 1; }
  // Seeking past the end of a file succeeds, so callers must compare at() with the file's size
  // afterwards.
  bool skip(int64_t n) { return n >= 0 && fseeko(f_, n, SEEK_CUR) == 0; }
  int64_t at() const { return ftello(f_); }

 private:
  std::FILE* f_;
};

bool knownFileType(int32_t ftype) {
  // The value packs a quantisation version above the type: with ggml's factor of 1000, 2007 is
  // version 2 and type 7.
  if (ftype < 0 || ftype / GGML_QNT_VERSION_FACTOR > 16) return false;
  switch (ftype % GGML_QNT_VERSION_FACTOR) {
    case GGML_FTYPE_ALL_F32:
    case GGML_FTYPE_MOSTLY_F16:
    case GGML_FTYPE_MOSTLY_Q4_0:
    case GGML_FTYPE_MOSTLY_Q4_1:
    case GGML_FTYPE_MOSTLY_Q8_0:
    case GGML_FTYPE_MOSTLY_Q5_0:
    case GGML_FTYPE_MOSTLY_Q5_1:
    case GGML_FTYPE_MOSTLY_Q2_K:
    case GGML_FTYPE_MOSTLY_Q3_K:
    case GGML_FTYPE_MOSTLY_Q4_K:
    case GGML_FTYPE_MOSTLY_Q5_K:
    case GGML_FTYPE_MOSTLY_Q6_K:
      return true;
    default:
      return false;
  }
}

bool in(int32_t v, int32_t low, int32_t high) { return v >= low && v <= high; }

bool checkModel(std::FILE* f, int64_t size) {
  ModelReader r(f);
  int32_t magic = 0;
  if (!r.i32(magic) || uint32_t(magic) != 0x67676d6cu) return false;
  int32_t h[11];
  for (int32_t& v : h)
    if (!r.i32(v)) return false;
  const int32_t vocab = h[0], audioCtx = h[1], audioState = h[2], audioHead = h[3],
                audioLayers = h[4], textCtx = h[5], textState = h[6], textHead = h[7],
                textLayers = h[8], mels = h[9], ftype = h[10];
  if (!in(vocab, 51864, 60000) || audioCtx != 1500 || !in(textCtx, 32, 448)) return false;
  if (audioState != textState || !in(audioState, 1, 16384)) return false;
  // The range tests come first so that neither remainder divides by zero. 1280 states over 20
  // heads pass, 1280 over 24 do not.
  if (!in(audioHead, 1, 256) || !in(textHead, 1, 256) || audioState % audioHead != 0 ||
      textState % textHead != 0)
    return false;
  if (!in(audioLayers, 1, 128) || !in(textLayers, 1, 128)) return false;
  if ((mels != 80 && mels != 128) || !knownFileType(ftype)) return false;

  int32_t filterMels = 0, filterBins = 0;
  if (!r.i32(filterMels) || !r.i32(filterBins) || filterMels != mels || filterBins != 201)
    return false;
  // The filter table is four-byte floats: 80 x 201 x 4 = 64320 bytes.
  if (!r.skip(int64_t(filterMels) * filterBins * 4)) return false;

  int32_t words = 0;
  if (!r.i32(words) || !in(words, 0, vocab)) return false;
  for (int32_t i = 0; i < words; ++i) {
    int32_t length = 0;
    if (!r.i32(length) || !in(length, 0, 1024) || !r.skip(length)) return false;
  }
  // Only this comparison shows that the words skipped above really lay inside the file.
  if (r.at() > size) return false;

  // Four audio and four text layers give 11 + 60 + 96 = 167 tensors.
  const int64_t expected = 7 + 4 + 15 * int64_t(audioLayers) + 24 * int64_t(textLayers);
  int64_t tensors = 0;
  while (r.at() < size) {
    int32_t dims = 0, nameLength = 0, type = 0;
    if (!r.i32(dims) || !r.i32(nameLength) || !r.i32(type)) return false;
    if (!in(dims, 1, 4) || !in(nameLength, 1, 256)) return false;
    if (!in(type, 0, GGML_TYPE_COUNT - 1)) return false;
    const int64_t block = ggml_blck_size(ggml_type(type));
    const int64_t typeSize = int64_t(ggml_type_size(ggml_type(type)));
    // A zero block size would make the remainder below divide by zero.
    if (block <= 0 || typeSize <= 0) return false;
    int64_t elements = 1;
    for (int32_t d = 0; d < dims; ++d) {
      int32_t n = 0;
      if (!r.i32(n) || n < 1) return false;
      elements *= n;
      // Testing after each factor keeps the 64-bit product from overflowing, since both operands
      // then fit in 31 bits.
      if (elements > INT32_MAX) return false;
    }
    // Data is stored in whole blocks: 64 elements of a type with 32 per 34-byte block take 68
    // bytes.
    if (elements % block != 0 || !r.skip(nameLength) || !r.skip(elements / block * typeSize))
      return false;
    if (r.at() > size || ++tensors > expected) return false;
  }
  return tensors == expected && r.at() == size;
}

}  // namespace

extern "C" int cdl_engine_ready(char* level, size_t level_size, char* why, size_t why_size) {
  const Backend& b = backend();
  copyCut(level, level_size, b.level);
  copyCut(why, why_size, b.why);
  return b.ready ? 1 : 0;
}

extern "C" int32_t cdl_engine_check_model(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return CDL_ASR_MODEL_UNAVAILABLE;
  struct stat st {};
  // Only a regular file has a size that the walk can be held against.
  bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    try {
      ok = checkModel(f, int64_t(st.st_size));
    } catch (...) {  // C edge: no exception may cross into the C caller
      ok = false;
    }
  }
  std::fclose(f);
  return ok ? CDL_ASR_OK : CDL_ASR_MODEL_UNAVAILABLE;
}

// The context comes without a state, so each job can create its own with cdl_engine_state while
// sharing the loaded model.
extern "C" struct whisper_context* cdl_engine_open(const char* path,
                                                   struct whisper_context_params params) {
  try {
    return whisper_init_from_file_with_params_no_state(path, params);
  } catch (...) {  // C edge: no exception may cross into the C caller
    return nullptr;
  }
}

extern "C" struct whisper_state* cdl_engine_state(struct whisper_context* engine) {
  try {
    return whisper_init_state(engine);
  } catch (...) {  // C edge: no exception may cross into the C caller
    return nullptr;
  }
}

// whisper's own non-zero codes pass through unchanged; the segments stay in `state` for the caller
// to read.
extern "C" int cdl_engine_full(struct whisper_context* engine, struct whisper_state* state,
                               struct whisper_full_params params, const float* samples, int n) {
  try {
    return whisper_full_with_state(engine, state, params, samples, n);
  } catch (...) {  // C edge: no exception may cross into the C caller
    return -1;
  }
}
