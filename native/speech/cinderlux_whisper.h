#ifndef CINDERLUX_WHISPER_H
#define CINDERLUX_WHISPER_H
/* The speech library: transcribes a 16 kHz mono 16-bit WAV file window by window on a thread of
 * its own. JSON text in and out; every returned string is freed with cdl_asr_string_free. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
#define CDL_EXPORT __attribute__((visibility("default")))

typedef struct CdlAsrModel CdlAsrModel;
typedef struct CdlAsrJob CdlAsrJob;

/* 32 bytes, native byte order; the application's binding declares the same layout. */
typedef struct CdlAsrEvent {
  int32_t state; /* 0 queued, 1 waiting, 2 running, 4 succeeded, 5 failed, 6 cancelled */
  int32_t error; /* status code of the failure or cancellation, else 0 */
  int64_t processed_ms;
  int64_t total_ms; /* 0 until the audio header was read */
  uint64_t seq;     /* +1 on every change */
} CdlAsrEvent;

enum {
  CDL_ASR_OK = 0,
  CDL_ASR_INVALID_ARGUMENT = 1,
  CDL_ASR_INPUT_UNAVAILABLE = 2,
  CDL_ASR_INPUT_UNSUPPORTED = 3,
  CDL_ASR_MODEL_UNAVAILABLE = 4,
  CDL_ASR_LANGUAGE = 5,
  CDL_ASR_NATIVE_FAILURE = 7,
  CDL_ASR_CANCELLED = 9,
  CDL_ASR_BAD_STATE = 11,
  CDL_ASR_OUT_OF_MEMORY = 12
};

enum {
  CDL_ASR_QUEUED = 0,
  CDL_ASR_WAITING = 1,
  CDL_ASR_RUNNING = 2,
  CDL_ASR_SUCCEEDED = 4,
  CDL_ASR_FAILED = 5,
  CDL_ASR_CANCELLED_STATE = 6
};

/* Interface version; the application requires 1. */
CDL_EXPORT uint32_t cdl_asr_abi_version(void);
CDL_EXPORT char* cdl_asr_info(void);
CDL_EXPORT int32_t cdl_asr_model_open(const char* request_json, CdlAsrModel** out);
CDL_EXPORT char* cdl_asr_model_info(CdlAsrModel* model);
CDL_EXPORT void cdl_asr_model_close(CdlAsrModel* model);
CDL_EXPORT int32_t cdl_asr_job_create(CdlAsrModel* model, const char* request_json,
                                      CdlAsrJob** out);
CDL_EXPORT int32_t cdl_asr_job_start(CdlAsrJob* job);
/* 1 when seq changed since this job's previous poll, 0 when not, -1 for a null argument. */
CDL_EXPORT int32_t cdl_asr_job_poll(CdlAsrJob* job, CdlAsrEvent* out);
CDL_EXPORT int32_t cdl_asr_job_cancel(CdlAsrJob* job);
CDL_EXPORT int32_t cdl_asr_job_join(CdlAsrJob* job);
CDL_EXPORT int32_t cdl_asr_job_result(CdlAsrJob* job, char** out);
/* Does nothing for a job that was started and not joined. */
CDL_EXPORT void cdl_asr_job_destroy(CdlAsrJob* job);
CDL_EXPORT void cdl_asr_string_free(char* text);

#ifdef __cplusplus
}
#endif
#endif
