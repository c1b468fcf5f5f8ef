#ifndef CDL_ASR_INTERNAL_H
#define CDL_ASR_INTERNAL_H
/* Handles shared by the interface functions and the job thread (internal). */
#include <pthread.h>
#ifdef __cplusplus
#include <atomic>
typedef std::atomic<int> cdl_atomic_int; /* the tests read the handles' fields */
#else
#include <stdatomic.h>
typedef atomic_int cdl_atomic_int;
#endif

#include "cinderlux_whisper.h"

struct whisper_context;

struct CdlAsrModel {
  struct whisper_context* engine;
  char backend[64];
  char device[128];
  pthread_mutex_t model_lock; /* held by a job thread for its whole recognition */
  pthread_mutex_t ref_lock;
  int32_t refs;
};

struct CdlAsrJob {
  CdlAsrModel* model;
  char input[4096];
  char language[16];
  int32_t threads;
  int64_t window_ms;
  int64_t overlap_ms;
  double silence_dbfs;
  pthread_t thread;
  int started;
  int joined;
  cdl_atomic_int cancel;
  pthread_mutex_t lock; /* the event, the last polled seq and the result */
  CdlAsrEvent event;
  uint64_t last_polled;
  char* result;
};

/* The job thread's procedure. */
void* cdl_asr_job_main(void* job);

#endif
