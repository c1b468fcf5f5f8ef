#ifndef CINDERLUX_REMUX_JOB_H
#define CINDERLUX_REMUX_JOB_H
/* The remux and transcode operations: at most one video, one audio and one subtitle stream of an
 * opened input, each copied or re-encoded, optionally cut to a range, written to a new file. */
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

#include <libavformat/avformat.h>

typedef struct CdlRemuxHost {
  const char *request;            /* the job's request JSON */
  AVFormatContext *in;            /* opened input (stream info read) */
  AVIOInterruptCB interrupt;      /* the input's interrupt callback: cancel and deadline */
  const char *output;             /* drive path of the file to write */
  int64_t start_us;               /* range start, not negative */
  int64_t end_us;                 /* range end; 0 or less: the end of the input */
  const atomic_int *cancel;
  void *job;
  /* Sets the job's state under its lock (2 also zeroes processed_us) and bumps seq. */
  void (*set_state)(void *job, int state);
  /* Progress with a time on the input's timeline, relative to range_start_us; throttled. */
  void (*progress)(void *job, int64_t time_us, int64_t range_start_us);
  /* 1 when the string field was read into out (capacity cap), 0 when absent. */
  int (*read_string)(const char *request, const char *key, char *out, size_t cap);
  /* The integer field, or def when absent or not an integer. */
  int64_t (*read_int)(const char *request, const char *key, int64_t def);
} CdlRemuxHost;

/* Runs the operation; encoding is refused with AVERROR(EINVAL) unless allow_encode. Returns 0 or
 * an FFmpeg error. Leaves deleting a partial output to the caller. */
int cdl_remux_run(const CdlRemuxHost *host, int allow_encode);

#endif
