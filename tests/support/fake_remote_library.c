/* A stand-in for the remote tunnel library that does no networking: it hands out loopback ports
 * and counts the calls made on one watched thread (the tests' UI thread), so a test can tell that
 * the application never starts or stops a core there. */
#include <pthread.h>
#include <stdlib.h>

#define CDL_FAKE_EXPORT __attribute__((visibility("default")))

static pthread_mutex_t fake_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_t watched;
static int watching;
static int calls_on_watched;
static int starts;
static int stops;
static int next_port = 41000;

static void cdlFakeCall(int* counter) {
  pthread_mutex_lock(&fake_mu);
  ++*counter;
  if (watching && pthread_equal(pthread_self(), watched)) ++calls_on_watched;
  pthread_mutex_unlock(&fake_mu);
}

CDL_FAKE_EXPORT int cdl_remote_start(char* request) {
  (void)request;
  cdlFakeCall(&starts);
  pthread_mutex_lock(&fake_mu);
  const int port = ++next_port;
  pthread_mutex_unlock(&fake_mu);
  return port;
}

CDL_FAKE_EXPORT void cdl_remote_stop(int port) {
  (void)port;
  cdlFakeCall(&stops);
}

CDL_FAKE_EXPORT void* cdl_remote_alloc(int size) {
  return size >= 1 && size <= 1048576 ? malloc((size_t)size) : NULL;
}

CDL_FAKE_EXPORT void cdl_remote_free(void* buffer) { free(buffer); }

/* The calling thread becomes the watched one; the counts start again. */
CDL_FAKE_EXPORT void cdl_fake_remote_watch_this_thread(void) {
  pthread_mutex_lock(&fake_mu);
  watched = pthread_self();
  watching = 1;
  calls_on_watched = starts = stops = 0;
  pthread_mutex_unlock(&fake_mu);
}

/* kind 0: calls on the watched thread; 1: starts; 2: stops. */
CDL_FAKE_EXPORT int cdl_fake_remote_count(int kind) {
  pthread_mutex_lock(&fake_mu);
  const int n = kind == 0 ? calls_on_watched : kind == 1 ? starts : stops;
  pthread_mutex_unlock(&fake_mu);
  return n;
}
