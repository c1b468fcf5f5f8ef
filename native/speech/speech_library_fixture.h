#pragma once
// The built speech library, loaded by path the way the application loads it.
#include <dlfcn.h>

#include <QString>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "cinderlux_whisper.h"

namespace cdl::test {

struct SpeechLibrary {
  void* handle = nullptr;
#define CDL_ASR_FN(name) decltype(&::name) name = nullptr;
  CDL_ASR_FN(cdl_asr_abi_version)
  CDL_ASR_FN(cdl_asr_info)
  CDL_ASR_FN(cdl_asr_model_open)
  CDL_ASR_FN(cdl_asr_model_info)
  CDL_ASR_FN(cdl_asr_model_close)
  CDL_ASR_FN(cdl_asr_job_create)
  CDL_ASR_FN(cdl_asr_job_start)
  CDL_ASR_FN(cdl_asr_job_poll)
  CDL_ASR_FN(cdl_asr_job_cancel)
  CDL_ASR_FN(cdl_asr_job_join)
  CDL_ASR_FN(cdl_asr_job_result)
  CDL_ASR_FN(cdl_asr_job_destroy)
  CDL_ASR_FN(cdl_asr_string_free)
#undef CDL_ASR_FN

  static SpeechLibrary& get() {
    static SpeechLibrary library = load();
    return library;
  }

  std::string take(char* text) const {
    std::string s = text ? text : "";
    cdl_asr_string_free(text);
    return s;
  }

  // Polls (as the application does, without a fixed wait) until the job's state is final. An
  // emulated processor runs many times slower: its runs name their own bound
  // (CDL_SPEECH_WAIT_MS), under ctest's limit for the whole run.
  CdlAsrEvent waitFinal(CdlAsrJob* job, int timeoutMs = 120000) const {
    if (const int bound = qEnvironmentVariableIntValue("CDL_SPEECH_WAIT_MS"); bound > timeoutMs)
      timeoutMs = bound;
    CdlAsrEvent e{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      cdl_asr_job_poll(job, &e);
      if (e.state >= CDL_ASR_SUCCEEDED) return e;
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("job did not end");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static SpeechLibrary load() {
    SpeechLibrary l;
    const std::string path = CDL_BINARY_DIR "/bin/cinderlux_whisper.so";
    l.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) throw std::runtime_error(dlerror());
#define CDL_ASR_BIND(name)                                             \
  l.name = reinterpret_cast<decltype(l.name)>(dlsym(l.handle, #name)); \
  if (!l.name) throw std::runtime_error("missing " #name);
    CDL_ASR_BIND(cdl_asr_abi_version)
    CDL_ASR_BIND(cdl_asr_info)
    CDL_ASR_BIND(cdl_asr_model_open)
    CDL_ASR_BIND(cdl_asr_model_info)
    CDL_ASR_BIND(cdl_asr_model_close)
    CDL_ASR_BIND(cdl_asr_job_create)
    CDL_ASR_BIND(cdl_asr_job_start)
    CDL_ASR_BIND(cdl_asr_job_poll)
    CDL_ASR_BIND(cdl_asr_job_cancel)
    CDL_ASR_BIND(cdl_asr_job_join)
    CDL_ASR_BIND(cdl_asr_job_result)
    CDL_ASR_BIND(cdl_asr_job_destroy)
    CDL_ASR_BIND(cdl_asr_string_free)
#undef CDL_ASR_BIND
    return l;
  }
};

// A JSON string literal of a path.
inline std::string jsonPath(const QString& path) { return "\"" + path.toStdString() + "\""; }

}  // namespace cdl::test
