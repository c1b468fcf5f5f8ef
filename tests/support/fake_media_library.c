/* A media library of our own for the binding's tests: the ten cdl_media_ functions with scripted
   results, states and timing, and counters of what the binding called. Scripting and counters
   are extra exports (fake_media_...) that a test reaches through dlsym on the same file. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Keeps these functions visible to dlsym even when the library is built with hidden symbols by
   default. */
#define FAKE_EXPORT __attribute__((visibility("default")))

/* Copied byte for byte to the caller by cdl_media_job_poll, so the field order and sizes must
   match the caller's own struct: 4 + 4 + 8 + 8 + 8 = 32 bytes. */
typedef struct {
  int32_t state;
  int32_t error;
  int64_t processed;
  int64_t total;
  uint64_t seq;
} FakeEvent;

typedef struct {
  int create_code, start_code, final_state, final_error, steps, step_ms;
  long long total_us, write_bytes, index_bytes;
} FakeScript;

/* lock guards event and seen, which the worker and the poller share. cancel is accessed atomically
   instead, and script is a private copy fixed at creation. started and joined have no lock, so
   start, join and destroy of one job must not overlap. */
typedef struct FakeJob {
  pthread_mutex_t lock;
  pthread_t thread;
  int started, joined, cancel;
  FakeEvent event;
  uint64_t seen;
  char output[4096];
  FakeScript script;
} FakeJob;

static pthread_mutex_t fake_lock = PTHREAD_MUTEX_INITIALIZER;
/* By default a job is created and started without error, takes two steps of 10 ms, writes 64 bytes
   with no index, and ends in state 4. */
static FakeScript fake_script = {0, 0, 4, 0, 2, 10, 2000000, 64, 0};
static int fake_created, fake_joined, fake_destroyed;
static int fake_probe_code;
static char fake_probe_text[65536] = "{\"container\":\"fake\",\"duration_us\":0,\"streams\":[]}";
static char fake_capabilities_text[65536] = "{\"abi\":1,\"ffmpeg\":\"fake\",\"encoders\":[]}";
static char fake_last_probe[65536];
static char fake_outputs[65536];

/* Applies to jobs created afterwards; existing ones keep the copy they took. */
FAKE_EXPORT void fake_media_script_job(int create_code, int start_code, int final_state,
                                       int final_error, int steps, int step_ms, long long total_us,
                                       long long write_bytes, long long index_bytes) {
  pthread_mutex_lock(&fake_lock);
  FakeScript s = {create_code, start_code, final_state, final_error, steps,
                  step_ms,     total_us,   write_bytes, index_bytes};
  fake_script = s;
  pthread_mutex_unlock(&fake_lock);
}

FAKE_EXPORT void fake_media_set_probe(int code, const char* json) {
  pthread_mutex_lock(&fake_lock);
  fake_probe_code = code;
  snprintf(fake_probe_text, sizeof fake_probe_text, "%s", json ? json : "");
  pthread_mutex_unlock(&fake_lock);
}

/* NULL or an empty string makes cdl_media_capabilities return NULL. */
FAKE_EXPORT void fake_media_set_capabilities(const char* json) {
  pthread_mutex_lock(&fake_lock);
  snprintf(fake_capabilities_text, sizeof fake_capabilities_text, "%s", json ? json : "");
  pthread_mutex_unlock(&fake_lock);
}

/* created, joined (first joins), destroyed; the last probe request; the outputs of the created
   jobs, one a line. */
FAKE_EXPORT void fake_media_counts(int* created, int* joined, int* destroyed) {
  /* One lock around all three reads gives counts that belong to the same moment. */
  pthread_mutex_lock(&fake_lock);
  *created = fake_created;
  *joined = fake_joined;
  *destroyed = fake_destroyed;
  pthread_mutex_unlock(&fake_lock);
}
/* Points into the library's own buffer: do not free it, and copy the text if it must outlast the
   next probe or reset. */
FAKE_EXPORT const char* fake_media_last_probe(void) { return fake_last_probe; }
FAKE_EXPORT const char* fake_media_outputs(void) { return fake_outputs; }
/* Clears what was recorded but leaves the job script and the probe and capabilities answers as
   they were set. */
FAKE_EXPORT void fake_media_reset(void) {
  pthread_mutex_lock(&fake_lock);
  fake_created = fake_joined = fake_destroyed = 0;
  fake_outputs[0] = 0;
  fake_last_probe[0] = 0;
  pthread_mutex_unlock(&fake_lock);
}

FAKE_EXPORT uint32_t cdl_media_abi_version(void) { return 1; }

/* The caller owns the copy and gives it back through cdl_media_string_free. */
FAKE_EXPORT char* cdl_media_capabilities(void) {
  pthread_mutex_lock(&fake_lock);
  char* text = fake_capabilities_text[0] ? strdup(fake_capabilities_text) : NULL;
  pthread_mutex_unlock(&fake_lock);
  return text;
}

/* Records the request even when the scripted code is an error. *out is written just for code 0, so
   on any other result the caller's pointer is unchanged. */
FAKE_EXPORT int32_t cdl_media_probe(const char* request, char** out) {
  if (!request || !out) return 1;
  pthread_mutex_lock(&fake_lock);
  snprintf(fake_last_probe, sizeof fake_last_probe, "%s", request);
  const int code = fake_probe_code;
  char* text = code == 0 ? strdup(fake_probe_text) : NULL;
  pthread_mutex_unlock(&fake_lock);
  if (code == 0) *out = text;
  return code;
}

FAKE_EXPORT void cdl_media_string_free(char* text) { free(text); }

/* Writes the alphabet over and over: 28 bytes are a to z, then "ab". If the path cannot be opened,
   no file appears and the job goes on. */
static void fake_write(const char* path, long long bytes) {
  FILE* f = fopen(path, "wb");
  if (!f) return;
  for (long long i = 0; i < bytes; ++i) fputc('a' + (int)(i % 26), f);
  fclose(f);
}

static void fake_sleep_ms(int ms) {
  /* nanosleep wants less than a whole second in the nanosecond part: 1500 ms becomes 1 s and
     500000000 ns. */
  struct timespec t = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* Changes the event as one unit under the lock; the higher seq is how poll knows that something is
   new. */
static void fake_set(FakeJob* job, int state, int error, int64_t processed) {
  pthread_mutex_lock(&job->lock);
  job->event.state = state;
  job->event.error = error;
  job->event.processed = processed;
  job->event.total = job->script.total_us;
  job->event.seq++;
  pthread_mutex_unlock(&job->lock);
}

/* With the default script the events are state 1 at 0, state 2 at 1000000 and at 2000000, then
   state 4, so seq ends at 4. */
static void* fake_run(void* arg) {
  FakeJob* job = arg;
  fake_set(job, 1, 0, 0);
  for (int i = 1; i <= job->script.steps; ++i) {
    /* Waits in slices of 5 ms so a cancel is noticed soon, which rounds the step up: 12 ms takes
       three slices. */
    for (int waited = 0; waited < job->script.step_ms; waited += 5) {
      if (__atomic_load_n(&job->cancel, __ATOMIC_SEQ_CST)) {
        /* Reading processed without the lock works because this thread is the one that writes the
           event. */
        fake_set(job, 6, 9, job->event.processed);
        return NULL;
      }
      fake_sleep_ms(5);
    }
    fake_set(job, 2, 0, job->script.steps ? job->script.total_us * i / job->script.steps : 0);
  }
  /* Catches a cancel made after the last wait, or in a script with no steps or no waiting. Later
     ones no longer change the outcome. */
  if (__atomic_load_n(&job->cancel, __ATOMIC_SEQ_CST)) {
    fake_set(job, 6, 9, job->event.processed);
    return NULL;
  }
  /* The files are written before the final event, so whoever polls state 4 can already open them. */
  if (job->script.final_state == 4) {
    if (job->script.write_bytes > 0) fake_write(job->output, job->script.write_bytes);
    if (job->script.index_bytes > 0) {
      char index[4200];
      snprintf(index, sizeof index, "%s.idx", job->output);
      fake_write(index, job->script.index_bytes);
    }
  }
  fake_set(job, job->script.final_state, job->script.final_error,
           job->script.final_state == 4 ? job->script.total_us : job->event.processed);
  return NULL;
}

FAKE_EXPORT int32_t cdl_media_job_create(const char* request, void** out) {
  if (!request || !out) return 1;
  pthread_mutex_lock(&fake_lock);
  FakeScript script = fake_script;
  pthread_mutex_unlock(&fake_lock);
  /* A scripted failure comes before anything is allocated or counted, and *out stays as it was. */
  if (script.create_code != 0) return script.create_code;
  FakeJob* job = calloc(1, sizeof(FakeJob));
  pthread_mutex_init(&job->lock, NULL);
  job->script = script;
  /* No event has this seq, so the first poll reports a change even before the job starts. */
  job->seen = (uint64_t)-1;
  /* A plain text search, not a JSON parser: the key must appear with no space after the colon, and
     the value is copied as it stands up to the next quote. Without the key the output is empty. */
  const char* key = strstr(request, "\"output\":\"");
  if (key) {
    key += strlen("\"output\":\"");
    size_t n = 0;
    while (key[n] && key[n] != '"' && n + 1 < sizeof job->output) ++n;
    memcpy(job->output, key, n);
    job->output[n] = 0;
  }
  pthread_mutex_lock(&fake_lock);
  ++fake_created;
  strncat(fake_outputs, job->output, sizeof fake_outputs - strlen(fake_outputs) - 2);
  strcat(fake_outputs, "\n");
  pthread_mutex_unlock(&fake_lock);
  *out = job;
  return 0;
}

/* A second start gives 11. After a scripted start failure no thread exists and started stays 0, so
   the job can be destroyed without a join. */
FAKE_EXPORT int32_t cdl_media_job_start(void* handle) {
  FakeJob* job = handle;
  if (!job) return 1;
  if (job->started) return 11;
  if (job->script.start_code != 0) return job->script.start_code;
  if (pthread_create(&job->thread, NULL, fake_run, job) != 0) return 7;
  job->started = 1;
  return 0;
}

/* Gives 1 if the event changed since the last poll, 0 if not, and -1 for a null argument. Just the
   latest event is kept, so steps between two polls go unseen. */
FAKE_EXPORT int32_t cdl_media_job_poll(void* handle, void* out) {
  FakeJob* job = handle;
  if (!job || !out) return -1;
  pthread_mutex_lock(&job->lock);
  memcpy(out, &job->event, sizeof(FakeEvent));
  const int changed = job->event.seq != job->seen;
  job->seen = job->event.seq;
  pthread_mutex_unlock(&job->lock);
  return changed;
}

/* Sets a flag and returns at once; the worker records the cancelled state when it next looks. A
   cancel before start takes effect once the worker runs. */
FAKE_EXPORT int32_t cdl_media_job_cancel(void* handle) {
  FakeJob* job = handle;
  if (!job) return 1;
  __atomic_store_n(&job->cancel, 1, __ATOMIC_SEQ_CST);
  return 0;
}

/* Blocks until the worker ends. A repeated join gives 0 without waiting or counting again. */
FAKE_EXPORT int32_t cdl_media_job_join(void* handle) {
  FakeJob* job = handle;
  if (!job) return 1;
  if (!job->started) return 11;
  if (!job->joined) {
    pthread_join(job->thread, NULL);
    job->joined = 1;
    pthread_mutex_lock(&fake_lock);
    ++fake_joined;
    pthread_mutex_unlock(&fake_lock);
  }
  return 0;
}

FAKE_EXPORT void cdl_media_job_destroy(void* handle) {
  FakeJob* job = handle;
  /* A started job that was not joined is left alone and not counted, since its worker may still be
     using the memory. */
  if (!job || (job->started && !job->joined)) return;
  pthread_mutex_destroy(&job->lock);
  free(job);
  pthread_mutex_lock(&fake_lock);
  ++fake_destroyed;
  pthread_mutex_unlock(&fake_lock);
}
