// Runs one media library job from the command line: media_job_driver REQUEST_JSON. Loads the
// library by path ($CDL_FFMPEG_LIBRARY, else cinderlux_ffmpeg.so beside the build's programs),
// polls every 20 ms and prints the final state, error and the wall time in seconds.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "cinderlux_ffmpeg.h"

namespace {

template <typename F>
bool bind(void* handle, F*& slot, const char* name) {
  slot = reinterpret_cast<F*>(dlsym(handle, name));
  if (!slot) std::fprintf(stderr, "media_job_driver: missing %s\n", name);
  return slot != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: media_job_driver REQUEST_JSON\n");
    return 2;
  }
  const char* path = std::getenv("CDL_FFMPEG_LIBRARY");
  if (!path || !*path) path = CDL_BINARY_DIR "/bin/cinderlux_ffmpeg.so";
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "media_job_driver: %s\n", dlerror());
    return 2;
  }
  int32_t (*create)(const char*, CdlJob**);
  int32_t (*start)(CdlJob*);
  int32_t (*poll)(CdlJob*, CdlEvent*);
  int32_t (*join)(CdlJob*);
  void (*destroy)(CdlJob*);
  if (!bind(handle, create, "cdl_media_job_create") ||
      !bind(handle, start, "cdl_media_job_start") || !bind(handle, poll, "cdl_media_job_poll") ||
      !bind(handle, join, "cdl_media_job_join") || !bind(handle, destroy, "cdl_media_job_destroy"))
    return 2;
  const auto begin = std::chrono::steady_clock::now();
  CdlJob* job = nullptr;
  const int32_t created = create(argv[1], &job);
  if (created != 0) {
    std::printf("state 5 error %d seconds 0\n", created);
    return 1;
  }
  CdlEvent event{};
  if (start(job) == 0) {
    for (;;) {
      poll(job, &event);
      if (event.state >= 4) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  join(job);
  destroy(job);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  std::printf("state %d error %d seconds %.3f\n", event.state, event.error, seconds);
  return event.state == 4 ? 0 : 1;
}
