#ifndef CDL_ASR_JSON_H
#define CDL_ASR_JSON_H
/* The speech library's request reader and JSON text writer (internal, not exported). */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { CDL_JSON_NOT_FOUND = 0, CDL_JSON_STRING = 1, CDL_JSON_BARE = 2, CDL_JSON_BAD = -1 };

/* Looks up one key of a flat JSON object: the decoded string (1) or the raw bare value (2) is
 * copied into out; 0 when not found, -1 when the value is malformed or does not fit. */
int cdl_json_lookup(const char* json, const char* key, char* out, size_t out_size);

/* Decodes a JSON string starting after its opening quote; *end is set past the closing quote.
 * 0 on success, -1 when malformed, unterminated or too long for out (NUL included). */
int cdl_json_decode_string(const char* p, const char** end, char* out, size_t out_size);

/* An integer key: 1 and *value when present as a bare decimal that fits 64 bits, else 0. */
int cdl_json_integer(const char* json, const char* key, int64_t* value);

/* The path rule: a non-empty string value without "://" that is absolute ("/..." or "X:\" or
 * "X:/"). 1 when accepted (path copied), else 0. */
int cdl_json_path(const char* json, const char* key, char* out, size_t out_size);

/* The model request's "gpu": off only for a bare false. */
int cdl_json_gpu(const char* json);

typedef struct CdlJsonWriter {
  char* text;
  size_t length;
  size_t capacity;
  int failed;
} CdlJsonWriter;

void cdl_jw_append(CdlJsonWriter* w, const char* bytes, size_t n);
void cdl_jw_raw(CdlJsonWriter* w, const char* text);
/* A formatted piece of at most 511 characters. */
void cdl_jw_format(CdlJsonWriter* w, const char* format, ...) __attribute__((format(printf, 2, 3)));
void cdl_jw_int(CdlJsonWriter* w, int64_t value);
/* A JSON string of at most limit input bytes (a character that starts below it is written
 * whole); control bytes as \u00xx, invalid UTF-8 as U+FFFD, null as "". */
void cdl_jw_string(CdlJsonWriter* w, const char* text, size_t limit);
/* The finished text, owned by the caller; null (and everything freed) when any append failed. */
char* cdl_jw_finish(CdlJsonWriter* w);
void cdl_jw_discard(CdlJsonWriter* w);

#ifdef __cplusplus
}
#endif
#endif
