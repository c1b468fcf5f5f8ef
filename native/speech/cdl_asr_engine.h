#ifndef CDL_ASR_ENGINE_H
#define CDL_ASR_ENGINE_H
/* The only way the library's C code reaches whisper.cpp and ggml: every exception they throw is
 * caught here and becomes a status, and a model file is checked before ggml reads it (internal). */
#include <stddef.h>
#include <stdint.h>

#include "whisper.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Loads, once, the best CPU code this processor runs (libggml-cpu-<level>.so beside this
 * library). 1 when there is one; else 0 and why in `why`. The level's name goes to `level`. */
int cdl_engine_ready(char* level, size_t level_size, char* why, size_t why_size);

/* CDL_ASR_OK when the file is a whisper model whose every header field and tensor record is in
 * range and whose tensors fill the file exactly; else CDL_ASR_MODEL_UNAVAILABLE. */
int32_t cdl_engine_check_model(const char* path);

/* whisper.cpp's calls; NULL or -1 where it failed or threw. */
struct whisper_context* cdl_engine_open(const char* path, struct whisper_context_params params);
struct whisper_state* cdl_engine_state(struct whisper_context* engine);
int cdl_engine_full(struct whisper_context* engine, struct whisper_state* state,
                    struct whisper_full_params params, const float* samples, int n);

#ifdef __cplusplus
}
#endif
#endif
