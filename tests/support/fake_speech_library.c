/* A speech library of another interface version: every function exists, the version is 2. */
#include <stddef.h>
#include <stdint.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

/* None of these functions reads its arguments or hands out a handle, so they need no calling
   order. */
FAKE_EXPORT uint32_t cdl_asr_abi_version(void) { return 2; }
FAKE_EXPORT char* cdl_asr_info(void) { return NULL; }
/* Fails without writing to out, so the caller must set its own pointer before the call. */
FAKE_EXPORT int32_t cdl_asr_model_open(const char* r, void** out) {
  (void)r;
  (void)out;
  return 4;
}
FAKE_EXPORT char* cdl_asr_model_info(void* m) {
  (void)m;
  return NULL;
}
FAKE_EXPORT void cdl_asr_model_close(void* m) { (void)m; }
FAKE_EXPORT int32_t cdl_asr_job_create(void* m, const char* r, void** out) {
  (void)m;
  (void)r;
  (void)out;
  return 1;
}
FAKE_EXPORT int32_t cdl_asr_job_start(void* j) {
  (void)j;
  return 11;
}
/* Returns -1 and leaves the memory behind e as it was. */
FAKE_EXPORT int32_t cdl_asr_job_poll(void* j, void* e) {
  (void)j;
  (void)e;
  return -1;
}
FAKE_EXPORT int32_t cdl_asr_job_cancel(void* j) {
  (void)j;
  return 1;
}
FAKE_EXPORT int32_t cdl_asr_job_join(void* j) {
  (void)j;
  return 11;
}
FAKE_EXPORT int32_t cdl_asr_job_result(void* j, char** out) {
  (void)j;
  (void)out;
  return 11;
}
FAKE_EXPORT void cdl_asr_job_destroy(void* j) { (void)j; }
/* Nothing to release: both info functions return NULL and the result call writes no string. */
FAKE_EXPORT void cdl_asr_string_free(char* s) { (void)s; }
