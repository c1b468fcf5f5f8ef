/*
 * Turns JSON requests into speech models and jobs and hands back status codes, event structs and
 * JSON strings. A model is opened once its request, the engine and the file have passed their
 * checks, in that order. A job is then created on it, started on its own thread, polled, joined,
 * asked for its result and destroyed. Callers read the event and the result under the job's lock,
 * while cancelling goes through an atomic flag. The caller and each job hold counted references to
 * the model, so it can be closed while jobs still need it.
 */
#include <stdlib.h>
#include <string.h>

#include "cdl_asr_engine.h"
#include "cdl_asr_internal.h"
#include "cdl_asr_json.h"
#include "ggml-backend.h"
#include "whisper.h"

#define CDL_MAX_REQUEST 16384

/* The size must be at least 1, because size - 1 would wrap at 0. Null text becomes an empty
   string; a 16-byte field keeps at most 15 bytes and the terminator. */
static void copy_cut(char* out, size_t size, const char* text) {
  if (text == NULL) text = "";
  size_t n = strlen(text);
  if (n > size - 1) n = size - 1;
  memcpy(out, text, n);
  out[n] = '\0';
}

uint32_t cdl_asr_abi_version(void) { return 1; }

char* cdl_asr_info(void) {
  char level[64], why[64];
  const int ready = cdl_engine_ready(level, sizeof level, why, sizeof why);
  CdlJsonWriter w = {0};
  cdl_jw_raw(&w, ready ? "{\"abi\":1,\"available\":true" : "{\"abi\":1,\"available\":false");
  cdl_jw_raw(&w, ",\"engine\":\"whisper.cpp\",\"engine_version\":");
  cdl_jw_string(&w, whisper_version(), 64);
  cdl_jw_raw(&w, ready ? ",\"cpu\":" : ",\"reason\":");
  cdl_jw_string(&w, ready ? level : why, 64);
  cdl_jw_raw(&w, "}");
  return cdl_jw_finish(&w);
}

int32_t cdl_asr_model_open(const char* request, CdlAsrModel** out) {
  if (request == NULL || out == NULL) return CDL_ASR_INVALID_ARGUMENT;
  *out = NULL;
  /* Measured before parsing: 16384 bytes pass, 16385 are refused. */
  if (strlen(request) > CDL_MAX_REQUEST) return CDL_ASR_INVALID_ARGUMENT;
  char path[4096];
  if (!cdl_json_path(request, "path", path, sizeof path)) return CDL_ASR_INVALID_ARGUMENT;
  if (!cdl_engine_ready(NULL, 0, NULL, 0)) return CDL_ASR_NATIVE_FAILURE;
  const int32_t checked = cdl_engine_check_model(path);
  if (checked != CDL_ASR_OK) return checked;

  struct whisper_context_params params = whisper_context_default_params();
  params.use_gpu = cdl_json_gpu(request) != 0;
  params.flash_attn = true;
  struct whisper_context* engine = cdl_engine_open(path, params);
  if (engine == NULL) return CDL_ASR_MODEL_UNAVAILABLE;

  /* The zeroed memory leaves device empty unless the search below finds a GPU. */
  CdlAsrModel* model = (CdlAsrModel*)calloc(1, sizeof *model);
  if (model == NULL) {
    whisper_free(engine);
    return CDL_ASR_OUT_OF_MEMORY;
  }
  model->engine = engine;
  /* This first reference is the caller's, given back by cdl_asr_model_close. */
  model->refs = 1;
  copy_cut(model->backend, sizeof model->backend, "CPU");
  /* Reports the first discrete or integrated GPU listed. If there is none, backend stays "CPU"
     even though a GPU was allowed. */
  if (params.use_gpu) {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
      ggml_backend_dev_t dev = ggml_backend_dev_get(i);
      enum ggml_backend_dev_type type = ggml_backend_dev_type(dev);
      if (type == GGML_BACKEND_DEVICE_TYPE_GPU || type == GGML_BACKEND_DEVICE_TYPE_IGPU) {
        copy_cut(model->backend, sizeof model->backend, ggml_backend_dev_name(dev));
        copy_cut(model->device, sizeof model->device, ggml_backend_dev_description(dev));
        break;
      }
    }
  }
  pthread_mutex_init(&model->model_lock, NULL);
  pthread_mutex_init(&model->ref_lock, NULL);
  *out = model;
  return CDL_ASR_OK;
}

char* cdl_asr_model_info(CdlAsrModel* model) {
  if (model == NULL) return NULL;
  CdlJsonWriter w = {0};
  cdl_jw_raw(&w, "{\"type\":");
  cdl_jw_string(&w, whisper_model_type_readable(model->engine), 32);
  cdl_jw_raw(&w, whisper_is_multilingual(model->engine) ? ",\"multilingual\":true"
                                                        : ",\"multilingual\":false");
  cdl_jw_raw(&w, ",\"backend\":");
  cdl_jw_string(&w, model->backend, 64);
  cdl_jw_raw(&w, ",\"device\":");
  cdl_jw_string(&w, model->device, 128);
  cdl_jw_raw(&w, "}");
  return cdl_jw_finish(&w);
}

/* The count is copied under ref_lock and judged after unlocking, so exactly one caller sees 0 and
   frees. That caller destroys the mutexes, which must be unlocked by then. */
static void model_release(CdlAsrModel* model) {
  pthread_mutex_lock(&model->ref_lock);
  const int32_t left = --model->refs;
  pthread_mutex_unlock(&model->ref_lock);
  if (left > 0) return;
  whisper_free(model->engine);
  pthread_mutex_destroy(&model->model_lock);
  pthread_mutex_destroy(&model->ref_lock);
  free(model);
}

void cdl_asr_model_close(CdlAsrModel* model) {
  if (model != NULL) model_release(model);
}

static int32_t job_settings(CdlAsrJob* job, const char* request) {
  if (!cdl_json_path(request, "input", job->input, sizeof job->input))
    return CDL_ASR_INVALID_ARGUMENT;
  char translate[16];
  const int t = cdl_json_lookup(request, "translate", translate, sizeof translate);
  /* A missing key, a bare false and any well-formed quoted string pass; a bare true or a number
     does not. */
  if (t == CDL_JSON_BAD || (t == CDL_JSON_BARE && strcmp(translate, "false") != 0))
    return CDL_ASR_INVALID_ARGUMENT;

  const int l = cdl_json_lookup(request, "language", job->language, sizeof job->language);
  if (l == CDL_JSON_BARE || l == CDL_JSON_BAD) return CDL_ASR_LANGUAGE;
  if (l == CDL_JSON_NOT_FOUND || job->language[0] == '\0') copy_cut(job->language, 16, "auto");
  if (strcmp(job->language, "auto") != 0) {
    /* whisper_lang_id gives -1 for an unknown language. An English-only model further accepts just
       "en" or "auto". */
    if (whisper_lang_id(job->language) < 0) return CDL_ASR_LANGUAGE;
    if (!whisper_is_multilingual(job->model->engine) && strcmp(job->language, "en") != 0)
      return CDL_ASR_LANGUAGE;
  }

  int64_t v;
  job->threads = 4;
  if (cdl_json_integer(request, "threads", &v)) {
    /* Narrowed to 32 bits before clamping: 4294967298 becomes 2, not 16. */
    const int32_t n = (int32_t)v;
    job->threads = n < 1 ? 1 : n > 16 ? 16 : n;
  }
  job->window_ms = 30000;
  if (cdl_json_integer(request, "window_ms", &v)) {
    /* The cast turns a negative value into a huge one, so -1 fails the upper bound. */
    if ((uint64_t)v < 5000 || (uint64_t)v > 30000) return CDL_ASR_INVALID_ARGUMENT;
    job->window_ms = v;
  }
  job->overlap_ms = 1000;
  if (cdl_json_integer(request, "overlap_ms", &v)) {
    if ((uint64_t)v > 5000) return CDL_ASR_INVALID_ARGUMENT;
    job->overlap_ms = v;
  }
  job->silence_dbfs = -55.0;
  if (cdl_json_integer(request, "silence_dbfs", &v)) job->silence_dbfs = (double)v;
  return CDL_ASR_OK;
}

int32_t cdl_asr_job_create(CdlAsrModel* model, const char* request, CdlAsrJob** out) {
  if (model == NULL || request == NULL || out == NULL) return CDL_ASR_INVALID_ARGUMENT;
  *out = NULL;
  if (strlen(request) > CDL_MAX_REQUEST) return CDL_ASR_INVALID_ARGUMENT;
  CdlAsrJob* job = (CdlAsrJob*)calloc(1, sizeof *job);
  if (job == NULL) return CDL_ASR_OUT_OF_MEMORY;
  /* Must be set before job_settings, which asks the model whether it is multilingual. */
  job->model = model;
  const int32_t status = job_settings(job, request);
  if (status != CDL_ASR_OK) {
    /* A plain free is enough here: no mutex exists yet and no model reference was taken. */
    free(job);
    return status;
  }
  atomic_init(&job->cancel, 0);
  pthread_mutex_init(&job->lock, NULL);
  pthread_mutex_lock(&model->ref_lock);
  ++model->refs;
  pthread_mutex_unlock(&model->ref_lock);
  *out = job;
  return CDL_ASR_OK;
}

int32_t cdl_asr_job_start(CdlAsrJob* job) {
  if (job == NULL || job->started) return CDL_ASR_BAD_STATE;
  job->started = 1;
  if (pthread_create(&job->thread, NULL, cdl_asr_job_main, job) != 0) {
    /* Rolled back so that the job can be started again, or destroyed without a join. */
    job->started = 0;
    return CDL_ASR_NATIVE_FAILURE;
  }
  return CDL_ASR_OK;
}

/* Copies the whole event under the lock so its fields belong together. A new job has seq and
   last_polled at 0, so its first poll returns 0 but still fills out. */
int32_t cdl_asr_job_poll(CdlAsrJob* job, CdlAsrEvent* out) {
  if (job == NULL || out == NULL) return -1;
  pthread_mutex_lock(&job->lock);
  *out = job->event;
  const int changed = job->event.seq != job->last_polled;
  job->last_polled = job->event.seq;
  pthread_mutex_unlock(&job->lock);
  return changed ? 1 : 0;
}

int32_t cdl_asr_job_cancel(CdlAsrJob* job) {
  if (job == NULL) return CDL_ASR_INVALID_ARGUMENT;
  /* Sets the flag and returns; the event does not change here. */
  atomic_store(&job->cancel, 1);
  return CDL_ASR_OK;
}

int32_t cdl_asr_job_join(CdlAsrJob* job) {
  if (job == NULL || !job->started) return CDL_ASR_BAD_STATE;
  /* A thread may be joined just once, so later calls return OK without touching it. */
  if (job->joined) return CDL_ASR_OK;
  pthread_join(job->thread, NULL);
  job->joined = 1;
  return CDL_ASR_OK;
}

int32_t cdl_asr_job_result(CdlAsrJob* job, char** out) {
  if (job == NULL || out == NULL) return CDL_ASR_INVALID_ARGUMENT;
  *out = NULL;
  /* A final event is not enough; the thread must have been joined. */
  if (!job->joined) return CDL_ASR_BAD_STATE;
  pthread_mutex_lock(&job->lock);
  const int ready = job->event.state == CDL_ASR_SUCCEEDED && job->result != NULL;
  char* copy = ready ? strdup(job->result) : NULL;
  pthread_mutex_unlock(&job->lock);
  if (!ready) return CDL_ASR_BAD_STATE;
  if (copy == NULL) return CDL_ASR_OUT_OF_MEMORY;
  *out = copy;
  return CDL_ASR_OK;
}

void cdl_asr_job_destroy(CdlAsrJob* job) {
  if (job == NULL || (job->started && !job->joined)) return;
  free(job->result);
  pthread_mutex_destroy(&job->lock);
  /* Has to come before free(job), which holds the model pointer. This may free the model if it was
     closed earlier. */
  model_release(job->model);
  free(job);
}

void cdl_asr_string_free(char* text) { free(text); }
