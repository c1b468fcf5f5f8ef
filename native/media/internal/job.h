// What a job operation sees of its job: request fields, the opened input, progress and state
// reporting, the cancel check. Operations return 0 or an FFmpeg error (AVERROR...); the job
// thread turns that into the job's state and error code and deletes a failed job's output.
#pragma once

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavformat/avformat.h>
}

#include "internal/json.h"

namespace cdl_media {

constexpr size_t kPathCapacity = 4096;
constexpr size_t kRequestMax = 65536;

// Guard of one opened input: the interrupt callback's and the nested-open check's state.
struct InputGuard {
  const std::atomic<int>* cancel = nullptr;  // none for a probe
  int64_t deadline_us = 0;                   // av_gettime_relative clock; 0: none
  bool timed_out = false;
  bool refused = false;  // the demuxer asked for a URL other than the input
  const char* allowed = nullptr;
  int (*original_io_open)(AVFormatContext*, AVIOContext**, const char*, int,
                          AVDictionary**) = nullptr;
};

// The interrupt callback (opaque: an InputGuard); also usable for output AVIOContexts.
int interrupt_callback(void* guard);

// Opens `input` (a drive path or loopback URL; anything else fails with AVERROR(EPERM)) into
// *fmt with the guard installed, then reads the stream info. The guard must outlive the context.
int open_input(const char* input, InputGuard* guard, AVFormatContext** fmt);
void close_input(AVFormatContext** fmt);

// Drive path: on Linux an absolute POSIX path ("/" first, no "://"); letter, colon and slash or
// backslash on Windows.
bool is_drive_path(const char* text);
// "http://127.0.0.1:" or "http://localhost:", one or more digits, then "/".
bool is_loopback_url(const char* text);

// Installs the handler that drops every FFmpeg log message (once per process).
void install_silent_log();

// Error code of an FFmpeg result (the table shared with the probe; no cancel step here).
int32_t map_error(int result, const InputGuard& guard);

struct JobShared;  // the job record's event part

class JobRun {
 public:
  JobRun(JobShared* shared, const char* request) : shared_(shared), request_(request) {}

  // The private copy of the request.
  const char* request() const { return request_; }
  bool string_field(const char* key, char* out, size_t capacity) const {
    return json_string(request_, key, out, capacity);
  }
  int64_t int_field(const char* key, int64_t fallback) const {
    return json_int(request_, key, fallback);
  }

  // Request fields the thread read before the operation runs.
  const char* output() const { return output_; }
  int64_t start_us() const { return start_us_; }  // never negative
  int64_t end_us() const { return end_us_; }      // 0 or less: the input's end

  // The opened input and its guard (pass the guard as the interrupt callback's opaque of output
  // files so cancel and the deadline stop writes too).
  AVFormatContext* input() const { return input_; }
  InputGuard* guard() { return &guard_; }

  bool cancelled() const;
  // Under the lock: state, seq + 1.
  void set_state(int32_t state);
  // Under the lock: processed_us, total_us, seq + 1 (the run's total is remembered).
  void set_progress(int64_t processed_us, int64_t total_us);
  void set_processed(int64_t processed_us);
  // The range start that progress timestamps are counted from (input timeline, microseconds).
  void set_range_start(int64_t range_start_us) { range_start_us_ = range_start_us; }
  void set_total(int64_t total_us) { total_us_ = total_us; }
  int64_t total_us() const { return total_us_; }
  // Throttled progress: a timestamp (microseconds, input timeline; AV_NOPTS_VALUE ignored)
  // accepted at most every 200 ms.
  void report_progress(int64_t timestamp_us);

 private:
  friend struct JobThread;
  JobShared* shared_;
  const char* request_;
  char output_[kPathCapacity] = {};
  int64_t start_us_ = 0;
  int64_t end_us_ = 0;
  int64_t range_start_us_ = 0;
  int64_t total_us_ = 0;
  int64_t last_progress_clock_ = INT64_MIN;
  AVFormatContext* input_ = nullptr;
  InputGuard guard_;
};

// The operations. `allow_encode` is false for "remux", true for "transcode".
int run_snapshot(JobRun& run);
int run_animated_preview(JobRun& run);
int run_remux(JobRun& run, bool allow_encode);

}  // namespace cdl_media
