#ifndef CINDERLUX_FFMPEG_H
#define CINDERLUX_FFMPEG_H
/* The media library's whole surface: plain C, UTF-8 JSON texts in and out, long operations as
   jobs that run on a thread of their own and are polled. Texts the library returns are released
   only with cdl_media_string_free. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#define CDL_EXPORT __attribute__((visibility("default")))

typedef struct CdlJob CdlJob;

/* 32 bytes, filled by cdl_media_job_poll. */
typedef struct CdlEvent {
  int32_t state; /* 0 created, 1 preparing, 2 running, 3 finalizing, 4 succeeded, 5 failed, 6
                    cancelled */
  int32_t error; /* 0 or an error code */
  int64_t processed_us;
  int64_t total_us;
  uint64_t seq;
} CdlEvent;

/* Error codes (results and CdlEvent.error). */
enum {
  CDL_MEDIA_OK = 0,
  CDL_MEDIA_INVALID_ARGUMENT = 1,
  CDL_MEDIA_INPUT_UNAVAILABLE = 2,
  CDL_MEDIA_INPUT_UNSUPPORTED = 3,
  CDL_MEDIA_ENCODER_UNAVAILABLE = 4,
  CDL_MEDIA_INCOMPATIBLE = 5,
  CDL_MEDIA_NO_SPACE = 6,
  CDL_MEDIA_NATIVE_FAILURE = 7,
  CDL_MEDIA_TIMEOUT = 8,
  CDL_MEDIA_CANCELLED = 9,
  CDL_MEDIA_ACCESS_DENIED = 10,
  CDL_MEDIA_WRONG_STATE = 11
};

CDL_EXPORT uint32_t cdl_media_abi_version(void);
CDL_EXPORT char* cdl_media_capabilities(void);
CDL_EXPORT int32_t cdl_media_probe(const char* request, char** out);
CDL_EXPORT void cdl_media_string_free(char* text);
CDL_EXPORT int32_t cdl_media_job_create(const char* request, CdlJob** out);
CDL_EXPORT int32_t cdl_media_job_start(CdlJob* job);
CDL_EXPORT int32_t cdl_media_job_poll(CdlJob* job, CdlEvent* event);
CDL_EXPORT int32_t cdl_media_job_cancel(CdlJob* job);
CDL_EXPORT int32_t cdl_media_job_join(CdlJob* job);
CDL_EXPORT void cdl_media_job_destroy(CdlJob* job);

#ifdef __cplusplus
}
#endif
#endif
