/*
 * Runs one recognition job: opens the WAV input, waits for the model's lock, then passes the audio
 * to whisper window by window while building the result as JSON. cdl_asr_job_main owns that
 * sequence, and recognise handles one window, appending its segments to the same writer. Progress
 * goes out through job->event, whose seq rises by one with each update. Cancellation is a flag
 * read between windows and, through whisper's abort callback, during them.
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "cdl_asr_engine.h"
#include "cdl_asr_internal.h"
#include "cdl_asr_json.h"
#include "cdl_asr_wav.h"
#include "whisper.h"

enum {
  kSamplesPerMs = 16,
  kShortestWindow = 1600, /* 100 ms */
  kPreRollFrame = 320,    /* 20 ms */
  kPreRollKept = 3200     /* 200 ms */
};

static int64_t samples_to_ms(int64_t samples) { return samples * 1000 / 16000; }

/* A null total leaves total_ms as it was, so the length set with the waiting event survives later
   updates. */
static void set_event(CdlAsrJob* job, int32_t state, int32_t error, int64_t processed,
                      const int64_t* total) {
  pthread_mutex_lock(&job->lock);
  job->event.state = state;
  job->event.error = error;
  job->event.processed_ms = processed;
  if (total != NULL) job->event.total_ms = *total;
  job->event.seq += 1;
  pthread_mutex_unlock(&job->lock);
}

static bool cancel_requested(void* data) { return atomic_load(&((CdlAsrJob*)data)->cancel) != 0; }

/* Writes the window's segments; 0, or the status that ends the job. */
static int32_t recognise(CdlAsrJob* job, struct whisper_state* state, const float* samples,
                         int64_t n, int64_t offset_ms, int64_t duration_ms, char* detected,
                         CdlJsonWriter* w) {
  struct whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = job->threads;
  params.translate = false;
  /* Text from an earlier window is not used as a prompt for this one. */
  params.no_context = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_nst = true;
  /* Once a language has been detected, later windows reuse it. detect_language stays false because
     true would make whisper stop after detection, without any text. */
  params.language = detected[0] != '\0' ? detected : job->language;
  params.detect_language = false;
  params.abort_callback = cancel_requested;
  params.abort_callback_user_data = job;

  int64_t u = 0;
  if (n >= kPreRollFrame) {
    /* Finds the first 20 ms frame that reaches the threshold and starts 200 ms before it: a first
       loud frame at sample 16000 gives u = 12800, a pre-roll of 800 ms. If no frame is loud
       enough, u stays 0 and the whole window is used. */
    for (int64_t f = 0; f + kPreRollFrame <= n; f += kPreRollFrame) {
      if (cdl_dbfs(samples + f, kPreRollFrame) >= job->silence_dbfs) {
        u = f > kPreRollKept ? f - kPreRollKept : 0;
        break;
      }
    }
  }
  const int64_t pre_roll_ms = samples_to_ms(u);
  const int rc =
      cdl_engine_full(job->model->engine, state, params, samples + u, (int)(n - u));
  /* Tested before rc, as an aborted run also returns an error and would otherwise be reported as a
     native failure. */
  if (atomic_load(&job->cancel)) return CDL_ASR_CANCELLED;
  if (rc != 0) return CDL_ASR_NATIVE_FAILURE;

  if (detected[0] == '\0' && strcmp(job->language, "auto") == 0) {
    const char* code = whisper_lang_str(whisper_full_lang_id_from_state(state));
    if (code != NULL) {
      strncpy(detected, code, 15);
      detected[15] = '\0';
    }
  }
  const int segments = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < segments; ++i) {
    const int64_t t0 = whisper_full_get_segment_t0_from_state(state, i);
    const int64_t t1 = whisper_full_get_segment_t1_from_state(state, i);
    /* whisper counts in units of 10 ms from samples + u, so the skipped part is added back: t0 =
       150 after 800 ms gives 2300. */
    int64_t start = pre_roll_ms + t0 * 10;
    if (start < 0) start = 0;
    int64_t end = pre_roll_ms + t1 * 10;
    if (end > duration_ms) end = duration_ms;
    /* A segment that starts after the window's end becomes an empty one instead of getting a
       negative length. */
    if (end < start) end = start;
    float p = whisper_full_get_segment_no_speech_prob_from_state(state, i);
    /* Written as a negation so that NaN fails the test too and becomes 0. */
    if (!(p >= 0.0f && p <= 1.0f)) p = 0.0f;
    /* Thousandths by hand: the host's numeric locale may write a decimal comma. */
    const long thousandths = lround((double)p * 1000.0);
    if (i > 0) cdl_jw_raw(w, ",");
    cdl_jw_format(w, "{\"start_ms\":%lld,\"end_ms\":%lld,\"no_speech_prob\":%ld.%03ld,\"text\":",
                  (long long)(start + offset_ms), (long long)(end + offset_ms), thousandths / 1000,
                  thousandths % 1000);
    cdl_jw_string(w, whisper_full_get_segment_text_from_state(state, i), 2000);
    cdl_jw_raw(w, "}");
  }
  return CDL_ASR_OK;
}

void* cdl_asr_job_main(void* arg) {
  CdlAsrJob* job = (CdlAsrJob*)arg;
  CdlWav wav;
  const int opened = cdl_wav_open(job->input, &wav);
  if (opened != 0) {
    /* The reader's own code, 2 or 3, goes out as the job's error. */
    set_event(job, CDL_ASR_FAILED, opened, 0, NULL);
    return NULL;
  }
  const int64_t audio_ms = samples_to_ms(wav.samples);
  set_event(job, CDL_ASR_WAITING, 0, 0, &audio_ms);

  CdlAsrModel* model = job->model;
  /* Held until the state is freed, so jobs on the same model run one after another. */
  pthread_mutex_lock(&model->model_lock);
  int32_t status = CDL_ASR_OK;
  struct whisper_state* state = NULL;
  float* samples = NULL;
  CdlJsonWriter w = {0};
  const int64_t step = job->window_ms * kSamplesPerMs;
  /* Windows start one step apart but read the overlap as well: 30000 ms and 2000 ms give a step of
     480000 samples and a span of 512000. */
  const int64_t span = (job->window_ms + job->overlap_ms) * kSamplesPerMs;
  char detected[16] = {0};

  /* The cancel may have come during the wait for the lock; checking here avoids creating a state
     for nothing. */
  if (atomic_load(&job->cancel)) {
    status = CDL_ASR_CANCELLED;
  } else {
    state = cdl_engine_state(model->engine);
    samples = state != NULL ? (float*)malloc((size_t)span * sizeof(float)) : NULL;
    if (state == NULL) status = CDL_ASR_NATIVE_FAILURE;
    else if (samples == NULL) status = CDL_ASR_OUT_OF_MEMORY;
  }
  if (status == CDL_ASR_OK) {
    set_event(job, CDL_ASR_RUNNING, 0, 0, NULL);
    cdl_jw_format(&w, "{\"audio_ms\":%lld,\"window_ms\":%lld,\"overlap_ms\":%lld,\"windows\":[",
                  (long long)audio_ms, (long long)job->window_ms, (long long)job->overlap_ms);
    for (int64_t g = 0; g < wav.samples; g += step) {
      if (atomic_load(&job->cancel)) {
        status = CDL_ASR_CANCELLED;
        break;
      }
      const int64_t n = span < wav.samples - g ? span : wav.samples - g;
      if (cdl_wav_read(&wav, g, samples, n) != 0) {
        status = CDL_ASR_INPUT_UNAVAILABLE;
        break;
      }
      const int64_t offset_ms = samples_to_ms(g);
      const int64_t duration_ms = samples_to_ms(n);
      /* A skipped window is still listed, with an empty segments array. */
      const int skipped = n < kShortestWindow || cdl_dbfs(samples, n) < job->silence_dbfs;
      cdl_jw_format(&w, "%s{\"offset_ms\":%lld,\"duration_ms\":%lld,\"skipped\":%s,\"segments\":[",
                    g > 0 ? "," : "", (long long)offset_ms, (long long)duration_ms,
                    skipped ? "true" : "false");
      if (!skipped) {
        status = recognise(job, state, samples, n, offset_ms, duration_ms, detected, &w);
        /* The JSON is left half written here; the writer is discarded below. */
        if (status != CDL_ASR_OK) break;
      }
      cdl_jw_raw(&w, "]}");
      /* Counts whole steps without the overlap, so the last window can run past the audio and is
         capped. */
      int64_t processed = samples_to_ms(g + step);
      if (processed > audio_ms) processed = audio_ms;
      set_event(job, CDL_ASR_RUNNING, 0, processed, NULL);
    }
    if (status == CDL_ASR_OK) {
      cdl_jw_raw(&w, "],\"language\":");
      cdl_jw_string(&w, detected[0] != '\0' ? detected : job->language, 15);
      cdl_jw_raw(&w, "}");
      /* The writer remembers any failed append, so one check covers all the pieces. */
      if (w.failed) status = CDL_ASR_OUT_OF_MEMORY;
    }
  }
  /* Freed before the lock is released, so the next job on this model does not add its state to
     this one. */
  if (state != NULL) whisper_free_state(state);
  pthread_mutex_unlock(&model->model_lock);
  free(samples);
  cdl_wav_close(&wav);

  char* text = status == CDL_ASR_OK ? cdl_jw_finish(&w) : NULL;
  if (status == CDL_ASR_OK && text == NULL) status = CDL_ASR_OUT_OF_MEMORY;
  if (status != CDL_ASR_OK) cdl_jw_discard(&w);
  pthread_mutex_lock(&job->lock);
  if (status != CDL_ASR_OK) {
    job->event.error = status;
    job->event.state = status == CDL_ASR_CANCELLED ? CDL_ASR_CANCELLED_STATE : CDL_ASR_FAILED;
  } else {
    /* Text, state and seq change under one hold of the lock, so a reader holding it that sees
       success also finds the result. */
    job->result = text;
    job->event.state = CDL_ASR_SUCCEEDED;
    job->event.error = 0;
    job->event.processed_ms = audio_ms;
  }
  job->event.seq += 1;
  pthread_mutex_unlock(&job->lock);
  return NULL;
}
