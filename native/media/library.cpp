// Exported functions, the job record and its thread, opening inputs, error mapping.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include <sys/stat.h>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/time.h>
}

#include "cinderlux_ffmpeg.h"
#include "internal/job.h"

namespace cdl_media {

// The part of a job that both the caller's threads and the job thread touch. The lock guards the
// event fields and polled_seq; cancel is atomic so that the interrupt callback can read it without
// locking.
struct JobShared {
  std::mutex lock;
  int32_t state = 0;
  int32_t error = 0;
  int64_t processed_us = 0;
  int64_t total_us = 0;
  uint64_t seq = 0;
  // Differs from the initial seq of 0, so the first poll reports a change even before the job
  // starts.
  uint64_t polled_seq = UINT64_MAX;
  std::atomic<int> cancel{0};
};

}  // namespace cdl_media

// started and joined are plain flags used only by the exported calls, so start, join and destroy
// on one job must not overlap. The job thread points into request, which therefore has to live
// until the thread has ended.
struct CdlJob {
  char* request = nullptr;
  cdl_media::JobShared shared;
  bool started = false;
  bool joined = false;
  std::thread thread;
};

namespace cdl_media {
namespace {

std::once_flag g_log_installed;

void silent_log(void*, int, const char*, va_list) {}

// The names accepted here must match the dispatch in JobThread::run, where an unlisted one ends as
// AVERROR(EINVAL).
bool is_operation(const char* name) {
  return !std::strcmp(name, "snapshot") || !std::strcmp(name, "animated_preview") ||
         !std::strcmp(name, "remux") || !std::strcmp(name, "transcode");
}

// Lets the demuxer open exactly the input again and refuses every other URL.
int guarded_io_open(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                    AVDictionary** options) {
  auto* guard = static_cast<InputGuard*>(s->opaque);
  if (!guard || !url || !guard->allowed || std::strcmp(url, guard->allowed) != 0) {
    // Remembered because the demuxer may turn this EPERM into another error; open_input uses the
    // flag to restore it.
    if (guard) guard->refused = true;
    return AVERROR(EPERM);
  }
  return guard->original_io_open(s, pb, url, flags, options);
}

}  // namespace

bool is_drive_path(const char* text) {
  if (!text || std::strstr(text, "://")) return false;
#ifdef _WIN32
  const char c = text[0];
  return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && text[1] == ':' &&
         (text[2] == '\\' || text[2] == '/');
#else
  return text[0] == '/';
#endif
}

bool is_loopback_url(const char* text) {
  if (!text) return false;
  const char* rest = nullptr;
  for (const char* prefix : {"http://127.0.0.1:", "http://localhost:"}) {
    const size_t n = std::strlen(prefix);
    if (std::strncmp(text, prefix, n) == 0) rest = text + n;
  }
  if (!rest) return false;
  const char* digits = rest;
  while (*rest >= '0' && *rest <= '9') ++rest;
  return rest > digits && *rest == '/';
}

void install_silent_log() {
  std::call_once(g_log_installed, [] { av_log_set_callback(silent_log); });
}

// A nonzero return makes FFmpeg give up a blocking operation. Cancel is tested first, so a
// cancelled job is not also marked as timed out here.
int interrupt_callback(void* opaque) {
  auto* guard = static_cast<InputGuard*>(opaque);
  if (!guard) return 0;
  if (guard->cancel && guard->cancel->load(std::memory_order_relaxed)) return 1;
  if (guard->deadline_us > 0 && av_gettime_relative() > guard->deadline_us) {
    guard->timed_out = true;
    return 1;
  }
  return 0;
}

int open_input(const char* input, InputGuard* guard, AVFormatContext** out) {
  *out = nullptr;
  const bool file = is_drive_path(input);
  if (!file && !is_loopback_url(input)) return AVERROR(EPERM);
  // A FIFO, device or socket would block the demuxer's first read past every time limit.
  struct stat info;
  // A failing stat is let through, so that opening the file yields the actual error, such as
  // ENOENT.
  if (file && stat(input, &info) == 0 && !S_ISREG(info.st_mode)) return AVERROR(EPERM);
  AVFormatContext* fmt = avformat_alloc_context();
  if (!fmt) return AVERROR(ENOMEM);
  guard->allowed = input;
  // The default opener must be saved before it is replaced, or guarded_io_open would end up
  // calling itself. All of this precedes avformat_open_input, which already opens through io_open.
  guard->original_io_open = fmt->io_open;
  fmt->opaque = guard;
  fmt->io_open = guarded_io_open;
  fmt->interrupt_callback.callback = interrupt_callback;
  fmt->interrupt_callback.opaque = guard;
  // Bounds the probing to 10 MiB of data and, in microseconds, 10 seconds of media.
  fmt->probesize = 10485760;
  fmt->max_analyze_duration = 10000000;
  AVDictionary* options = nullptr;
  if (file) {
    av_dict_set(&options, "protocol_whitelist", "file", 0);
  } else {
    av_dict_set(&options, "protocol_whitelist", "http,tcp", 0);
    // In microseconds: a network read or write may stall for 20 seconds.
    av_dict_set(&options, "rw_timeout", "20000000", 0);
    av_dict_set(&options, "reconnect", "0", 0);
  }
  // avformat_open_input frees the context itself on failure.
  int result = avformat_open_input(&fmt, input, nullptr, &options);
  av_dict_free(&options);
  if (result >= 0) {
    result = avformat_find_stream_info(fmt, nullptr);
    if (result < 0) avformat_close_input(&fmt);
  }
  if (result < 0) {
    // A demuxer that failed after asking for another resource failed because it was refused.
    if (guard->refused && !guard->timed_out &&
        !(guard->cancel && guard->cancel->load(std::memory_order_relaxed)))
      return AVERROR(EPERM);
    return result;
  }
  *out = fmt;
  return 0;
}

void close_input(AVFormatContext** fmt) { avformat_close_input(fmt); }

int32_t map_error(int result, const InputGuard& guard) {
  // The flag outranks the result, since an interrupted call often returns AVERROR_EXIT, which
  // would read as a cancel (9) instead of a timeout (8).
  if (guard.timed_out) return 8;
  switch (result) {
    case AVERROR_DEMUXER_NOT_FOUND:
    case AVERROR_PATCHWELCOME:
    case AVERROR_DECODER_NOT_FOUND:
    case AVERROR_INVALIDDATA:
      return 3;
    case AVERROR_ENCODER_NOT_FOUND:
      return 4;
    case AVERROR_HTTP_NOT_FOUND:
    case AVERROR_HTTP_FORBIDDEN:
    case AVERROR(ETIMEDOUT):
    case AVERROR(ECONNREFUSED):
    case AVERROR(EIO):
    case AVERROR(ENOENT):
      return 2;
    case AVERROR(ENOSPC):
      return 6;
    case AVERROR(EACCES):
    case AVERROR(EPERM):
      return 10;
    case AVERROR_EXIT:
      return 9;
    default:
      return 7;
  }
}

bool JobRun::cancelled() const { return shared_->cancel.load(std::memory_order_relaxed) != 0; }

void JobRun::set_state(int32_t state) {
  std::lock_guard<std::mutex> hold(shared_->lock);
  shared_->state = state;
  ++shared_->seq;
}

void JobRun::set_progress(int64_t processed_us, int64_t total_us) {
  // The run's own copy is used by the job thread alone, which lets report_progress clamp against
  // it without the lock.
  total_us_ = total_us;
  std::lock_guard<std::mutex> hold(shared_->lock);
  shared_->processed_us = processed_us;
  shared_->total_us = total_us;
  ++shared_->seq;
}

void JobRun::set_processed(int64_t processed_us) {
  std::lock_guard<std::mutex> hold(shared_->lock);
  shared_->processed_us = processed_us;
  ++shared_->seq;
}

void JobRun::report_progress(int64_t timestamp_us) {
  if (timestamp_us == AV_NOPTS_VALUE) return;
  const int64_t now = av_gettime_relative();
  // The INT64_MIN test comes first: it lets the first report through and avoids an overflowing
  // subtraction.
  if (last_progress_clock_ != INT64_MIN && now - last_progress_clock_ < 200000) return;
  last_progress_clock_ = now;
  // With a range start of 5 s and a total of 10 s, a timestamp of 8 s reports 3 s, 4 s reports 0
  // and 16 s is held at 10 s.
  int64_t processed = timestamp_us - range_start_us_;
  if (processed < 0) processed = 0;
  if (total_us_ > 0 && processed > total_us_) processed = total_us_;
  set_processed(processed);
}

// Body of the job thread, a friend of JobRun so that it can fill the private fields. It reads the
// request, opens the input, runs one operation and publishes the final state.
struct JobThread {
  static void run(CdlJob* job) {
    JobShared& shared = job->shared;
    JobRun run(&shared, job->request);
    const int64_t timeout_ms = run.int_field("timeout_ms", 0);
    if (timeout_ms > 0) {
      const int64_t now = av_gettime_relative();
      // Milliseconds become a point on the microsecond clock; a timeout too large for int64
      // saturates instead of wrapping to a negative deadline, which would count as none.
      run.guard_.deadline_us =
          timeout_ms > (INT64_MAX - now) / 1000 ? INT64_MAX : now + timeout_ms * 1000;
    }
    run.guard_.cancel = &shared.cancel;
    char operation[32];
    char input[kPathCapacity];
    // Results are not checked, because cdl_media_job_create already read the same three fields
    // with the same capacities.
    run.string_field("operation", operation, sizeof operation);
    run.string_field("input", input, sizeof input);
    run.string_field("output", run.output_, sizeof run.output_);
    run.start_us_ = run.int_field("start_us", 0);
    if (run.start_us_ < 0) run.start_us_ = 0;
    run.end_us_ = run.int_field("end_us", 0);
    {
      std::lock_guard<std::mutex> hold(shared.lock);
      ++shared.seq;
      shared.processed_us = 0;
      shared.state = 1;
    }
    // A failed job removes only what it made: a file already at the output is someone's.
    char index[kPathCapacity + 8];
    std::snprintf(index, sizeof index, "%s.idx", run.output_);
    struct stat seen;
    // Must be asked before the operation can create the file. lstat also sees a dangling symlink,
    // which stat would report as missing.
    const bool output_existed = run.output_[0] != '\0' && lstat(run.output_, &seen) == 0;
    const bool index_existed = run.output_[0] != '\0' && lstat(index, &seen) == 0;
    int result = open_input(input, &run.guard_, &run.input_);
    if (result >= 0) {
      if (std::strcmp(operation, "snapshot") != 0) {
        const int64_t duration = run.input_->duration > 0 ? run.input_->duration : 0;
        // The requested end counts only if it lies before the known duration. For a 60 s input
        // starting at 10 s, an end of 90 s gives a total of 50 s, an end of 30 s gives 20 s.
        const int64_t end =
            run.end_us_ > 0 && (duration == 0 || duration > run.end_us_) ? run.end_us_ : duration;
        const int64_t total = end - run.start_us_ > 0 ? end - run.start_us_ : 0;
        run.set_range_start(run.start_us_);
        run.set_progress(0, total);
      }
      if (!std::strcmp(operation, "snapshot"))
        result = run_snapshot(run);
      else if (!std::strcmp(operation, "animated_preview"))
        result = run_animated_preview(run);
      else if (!std::strcmp(operation, "remux"))
        result = run_remux(run, false);
      else if (!std::strcmp(operation, "transcode"))
        result = run_remux(run, true);
      else
        result = AVERROR(EINVAL);
      close_input(&run.input_);
    }
    // Held across the cleanup, so a poller that sees a final state knows the partial files have
    // been dealt with, and never sees a state without its error code.
    std::lock_guard<std::mutex> hold(shared.lock);
    if (result < 0) {
      if (!output_existed) std::remove(run.output_);
      if (!index_existed) std::remove(index);
      int32_t code;
      // Order decides the code: an incompatible stream or invalid argument is reported even after
      // a cancel, while a cancel outranks a timeout and the other mapped errors.
      if (result == AVERROR_STREAM_NOT_FOUND || result == AVERROR(ENOTSUP))
        code = 5;
      else if (result == AVERROR(EINVAL))
        code = 1;
      else if (shared.cancel.load(std::memory_order_relaxed))
        code = 9;
      else
        code = map_error(result, run.guard_);
      shared.error = code;
      shared.state = code == 9 ? 6 : 5;
    } else {
      shared.state = 4;
      shared.error = 0;
      // The throttle may have dropped the last reports, so success closes the gap to the total.
      shared.processed_us = shared.total_us;
    }
    ++shared.seq;
  }
};

}  // namespace cdl_media

using namespace cdl_media;

extern "C" {

uint32_t cdl_media_abi_version(void) { return 1; }

void cdl_media_string_free(char* text) { std::free(text); }

int32_t cdl_media_job_create(const char* request, CdlJob** out) {
  if (!request || !out) return 1;
  // Scans at most one byte past the limit: enough to tell an oversized request without reading on
  // through it.
  const size_t length = strnlen(request, kRequestMax + 1);
  if (length < 1 || length > kRequestMax) return 1;
  char operation[32];
  char input[kPathCapacity];
  char output[kPathCapacity];
  if (!json_string(request, "operation", operation, sizeof operation) ||
      !json_string(request, "input", input, sizeof input) ||
      !json_string(request, "output", output, sizeof output))
    return 1;
  if (!is_operation(operation)) return 1;
  // A well-formed request with a disallowed location gives access denied (10), not invalid
  // argument (1). The output must be a path; only the input may be a loopback URL.
  if (!is_drive_path(output)) return 10;
  if (!is_drive_path(input) && !is_loopback_url(input)) return 10;
  CdlJob* job = new (std::nothrow) CdlJob;
  if (!job) return 7;
  job->request = static_cast<char*>(std::malloc(length + 1));
  if (!job->request) {
    delete job;
    return 7;
  }
  // The job keeps its own copy including the terminator, so the caller may release its text after
  // this call. *out is written only on success.
  std::memcpy(job->request, request, length + 1);
  *out = job;
  return 0;
}

int32_t cdl_media_job_start(CdlJob* job) {
  if (!job) return 1;
  if (job->started) return 11;
  install_silent_log();
  job->started = true;
  try {
    job->thread = std::thread(JobThread::run, job);
  } catch (...) {  // C edge: no exception may cross into the C caller
    // Cleared again so that start can be retried and destroy does not wait for a join that cannot
    // happen.
    job->started = false;
    return 7;
  }
  return 0;
}

int32_t cdl_media_job_poll(CdlJob* job, CdlEvent* event) {
  if (!job || !event) return -1;
  std::lock_guard<std::mutex> hold(job->shared.lock);
  event->state = job->shared.state;
  event->error = job->shared.error;
  event->processed_us = job->shared.processed_us;
  event->total_us = job->shared.total_us;
  event->seq = job->shared.seq;
  // Returns 1 for news since the last poll and 0 for none. The mark is kept per job, so two
  // pollers would take changes from each other.
  const bool changed = job->shared.polled_seq != job->shared.seq;
  job->shared.polled_seq = job->shared.seq;
  return changed ? 1 : 0;
}

int32_t cdl_media_job_cancel(CdlJob* job) {
  if (!job) return 1;
  // Only raises the flag. The thread notices it at its next check, and an operation that still
  // completes ends as succeeded (4).
  job->shared.cancel.store(1, std::memory_order_relaxed);
  return 0;
}

int32_t cdl_media_job_join(CdlJob* job) {
  if (!job) return 1;
  if (!job->started) return 11;
  // A std::thread can be joined only once; later calls return 0 at once.
  if (!job->joined) {
    job->thread.join();
    job->joined = true;
  }
  return 0;
}

void cdl_media_job_destroy(CdlJob* job) {
  if (!job) return;
  // A running thread still uses the record, and deleting a joinable std::thread terminates the
  // process. A started job must be joined first, or this call does nothing.
  if (job->started && !job->joined) return;
  std::free(job->request);
  delete job;
}

}  // extern "C"
