/* Relay node names are looked up through the operating system's resolver. getaddrinfo cannot be
 * interrupted and follows the resolver's own time-outs (tens of seconds with a dead server), so a
 * name is looked up on a thread of its own that the caller waits for only until its deadline or
 * its cancel; a lookup left behind ends on its own and frees what it holds. */
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remote_internal.h"

struct cdl_lookup {
  pthread_mutex_t mu;
  int refs; /* the caller and the lookup thread */
  int done_fd;
  char host[CDL_NAME_MAX];
  char service[8];
  struct addrinfo* result;
};

static void cdlLookupRelease(struct cdl_lookup* l) {
  pthread_mutex_lock(&l->mu);
  const int left = --l->refs;
  pthread_mutex_unlock(&l->mu);
  if (left > 0) return;
  if (l->result) freeaddrinfo(l->result);
  close(l->done_fd);
  pthread_mutex_destroy(&l->mu);
  free(l);
}

static void cdlHints(struct addrinfo* hints, int flags) {
  memset(hints, 0, sizeof *hints);
  hints->ai_family = AF_UNSPEC;
  hints->ai_socktype = SOCK_STREAM;
  hints->ai_protocol = IPPROTO_TCP;
  hints->ai_flags = AI_NUMERICSERV | flags;
}

static void* cdlLookupRun(void* arg) {
  struct cdl_lookup* l = arg;
  struct addrinfo hints;
  cdlHints(&hints, 0);
  struct addrinfo* result = NULL;
  if (getaddrinfo(l->host, l->service, &hints, &result) != 0) result = NULL;
  pthread_mutex_lock(&l->mu);
  l->result = result;
  pthread_mutex_unlock(&l->mu);
  const uint64_t one = 1;
  if (write(l->done_fd, &one, sizeof one) != sizeof one) {
    /* a single write to a fresh eventfd cannot overflow it */
  }
  cdlLookupRelease(l);
  return NULL;
}

static int cdlIsNumericHost(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

struct addrinfo* cdl_resolve(const char* host, uint16_t port, int cancel_fd, int64_t deadline_ms) {
  char service[8];
  snprintf(service, sizeof service, "%u", (unsigned)port);
  if (cdlIsNumericHost(host)) {
    struct addrinfo hints;
    cdlHints(&hints, AI_NUMERICHOST);
    struct addrinfo* result = NULL;
    return getaddrinfo(host, service, &hints, &result) == 0 ? result : NULL;
  }
  if (strlen(host) >= CDL_NAME_MAX) return NULL;
  struct cdl_lookup* l = calloc(1, sizeof *l);
  if (!l) return NULL;
  l->done_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (l->done_fd < 0) {
    free(l);
    return NULL;
  }
  pthread_mutex_init(&l->mu, NULL);
  l->refs = 2;
  strcpy(l->host, host);
  memcpy(l->service, service, sizeof service);
  /* glibc's resolver needs more stack than a copy thread */
  if (cdl_start_thread(NULL, 1, 1024 * 1024, cdlLookupRun, l) != 0) {
    l->refs = 1;
    cdlLookupRelease(l);
    return NULL;
  }
  struct addrinfo* result = NULL;
  if (cdl_wait_fd(l->done_fd, POLLIN, cancel_fd, deadline_ms) == 1) {
    pthread_mutex_lock(&l->mu);
    result = l->result;
    l->result = NULL;
    pthread_mutex_unlock(&l->mu);
  }
  cdlLookupRelease(l);
  return result;
}
