// Tests of the media library load the built library by path, as the app does, and make their
// fixtures with the ffmpeg command line in a temporary folder.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cinderlux_ffmpeg.h"
#include "tests/support/test_support.h"

namespace cdl::media_test {

struct MediaApi {
  void* handle = nullptr;
  uint32_t (*abi_version)() = nullptr;
  char* (*capabilities)() = nullptr;
  int32_t (*probe)(const char*, char**) = nullptr;
  void (*string_free)(char*) = nullptr;
  int32_t (*job_create)(const char*, CdlJob**) = nullptr;
  int32_t (*job_start)(CdlJob*) = nullptr;
  int32_t (*job_poll)(CdlJob*, CdlEvent*) = nullptr;
  int32_t (*job_cancel)(CdlJob*) = nullptr;
  int32_t (*job_join)(CdlJob*) = nullptr;
  void (*job_destroy)(CdlJob*) = nullptr;
  std::string error;
};

// The library beside the program in the build tree ($CDL_FFMPEG_LIBRARY when set), looked up by
// the ten names; `error` says what failed.
inline const MediaApi& api() {
  static const MediaApi loaded = [] {
    MediaApi a;
    QByteArray path = qgetenv("CDL_FFMPEG_LIBRARY");
    if (path.isEmpty()) path = CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so";
    a.handle = dlopen(path.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!a.handle) {
      a.error = dlerror();
      return a;
    }
    auto bind = [&a](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(a.handle, name));
      if (!slot) a.error += std::string("missing ") + name + "; ";
    };
    bind(a.abi_version, "cdl_media_abi_version");
    bind(a.capabilities, "cdl_media_capabilities");
    bind(a.probe, "cdl_media_probe");
    bind(a.string_free, "cdl_media_string_free");
    bind(a.job_create, "cdl_media_job_create");
    bind(a.job_start, "cdl_media_job_start");
    bind(a.job_poll, "cdl_media_job_poll");
    bind(a.job_cancel, "cdl_media_job_cancel");
    bind(a.job_join, "cdl_media_job_join");
    bind(a.job_destroy, "cdl_media_job_destroy");
    return a;
  }();
  return loaded;
}

#define CDL_REQUIRE_MEDIA_LIBRARY() ASSERT_EQ(::cdl::media_test::api().error, "")

// A JSON string literal of a text (quotes included).
inline std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}
inline std::string jsonString(const QString& text) { return jsonString(text.toStdString()); }

// Spins the event loop (the stream gateway and other servers of the test live on it) until
// `done`, at most `timeoutMs`.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = 120000) {
  return test::waitUntil(done, timeoutMs);
}

struct ProbeResult {
  int32_t code = -100;
  std::string text;
  bool textWasNull = true;
};

// The probe on a thread of its own while this thread's event loop runs.
inline ProbeResult probe(const std::string& request) {
  ProbeResult result;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    char* out = reinterpret_cast<char*>(1);
    result.code = api().probe(request.c_str(), &out);
    result.textWasNull = out == nullptr;
    if (out) {
      result.text = out;
      api().string_free(out);
    }
    done = true;
  });
  spinUntil([&] { return done.load(); }, 200000);
  worker.join();
  return result;
}

inline ProbeResult probeInput(const std::string& input, int timeoutMs = 0) {
  std::string request = "{\"input\":" + jsonString(input);
  if (timeoutMs) request += ",\"timeout_ms\":" + std::to_string(timeoutMs);
  return probe(request + "}");
}

struct JobOutcome {
  int32_t create = -100;
  int32_t start = -100;
  CdlEvent last{};
  std::vector<CdlEvent> events;  // every poll that reported a change
};

// Creates, starts and polls a job until its final state, then joins and destroys it;
// `cancelWhen` cancels the job once it holds for a polled event.
inline JobOutcome runJob(const std::string& request,
                         const std::function<bool(const CdlEvent&)>& cancelWhen = {}) {
  JobOutcome outcome;
  CdlJob* job = nullptr;
  outcome.create = api().job_create(request.c_str(), &job);
  if (outcome.create != 0) return outcome;
  outcome.start = api().job_start(job);
  bool cancelled = false;
  if (outcome.start == 0) {
    spinUntil(
        [&] {
          CdlEvent event{};
          if (api().job_poll(job, &event) == 1) outcome.events.push_back(event);
          outcome.last = event;
          if (cancelWhen && !cancelled && cancelWhen(event)) {
            api().job_cancel(job);
            cancelled = true;
          }
          return event.state >= 4;
        },
        200000);
  }
  api().job_join(job);
  api().job_destroy(job);
  return outcome;
}

inline std::string jobRequest(const std::string& operation, const QString& input,
                              const QString& output, const std::string& extra = {}) {
  std::string request = "{\"operation\":" + jsonString(operation) +
                        ",\"input\":" + jsonString(input) + ",\"output\":" + jsonString(output);
  if (!extra.empty()) request += "," + extra;
  return request + "}";
}

// ffprobe's JSON of an input (streams and format).
inline QByteArray ffprobeJson(const QString& path) {
  QByteArray out;
  test::runProgram("ffprobe",
                   {"-v", "error", "-print_format", "json", "-show_streams", "-show_format", path},
                   &out);
  return out;
}

// Runs the ffmpeg command line (quiet, overwriting); empty when it worked, else its output.
inline QString ffmpeg(const QStringList& arguments) {
  QByteArray out;
  const int code = test::runProgram(
      "ffmpeg", QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + arguments,
      &out);
  return code == 0 ? QString() : QString::fromUtf8(out) + " (exit " + QString::number(code) + ")";
}

// Fixtures kept between the test processes of a run (ctest starts one per test): made once,
// under a temporary name and renamed, so processes running side by side never see half a file.
inline QString fixtureDir() {
  static const QString dir = [] {
    const QString path = QStringLiteral(CDL_BINARY_DIR "/test-tmp/media-fixtures-1");
    QDir().mkpath(path);
    return path;
  }();
  return dir;
}

// dir/name made by ffmpeg with `arguments` (the output path is added) unless it exists.
inline QString madeOnce(const QString& dir, const QString& name, const QStringList& arguments) {
  const QString path = dir + "/" + name;
  if (QFile::exists(path)) return path;
  const QString part =
      dir + "/.part-" + QString::number(QCoreApplication::applicationPid()) + "-" + name;
  const QString error = ffmpeg(arguments + QStringList{part});
  EXPECT_EQ(error, "") << name.toStdString();
  if (error.isEmpty() && !QFile::rename(part, path)) QFile::remove(part);
  return path;
}

// A few seconds of small test video: testsrc2 in H.264 (or what `codec` says), optionally with
// a sine tone, written once per folder and name.
inline QString makeClip(const QString& dir, const QString& name, const QString& size = "320x240",
                        double seconds = 3, bool audio = true, const QStringList& extra = {}) {
  QStringList args{"-f", "lavfi", "-i",
                   QString("testsrc2=size=%1:rate=25:duration=%2").arg(size).arg(seconds)};
  if (audio)
    args += QStringList{"-f", "lavfi", "-i",
                        QString("sine=frequency=440:sample_rate=48000:duration=%1").arg(seconds)};
  args += QStringList{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-g", "25"};
  if (audio) args += QStringList{"-c:a", "aac", "-b:a", "64k"};
  args += extra;
  return madeOnce(dir, name, args);
}

}  // namespace cdl::media_test
