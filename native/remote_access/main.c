/* The tunnel library's exports, its sessions and the forwarding of each loopback connection. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "cinderlux_remote.h"
#include "remote_internal.h"

enum {
  CDL_ALLOC_MAX = 1048576,
  CDL_COPY_BUFFER = 65536,
  CDL_DIAL_TIMEOUT_MS = 15000,
  /* descriptors left to the host program when the connections' share is worked out */
  CDL_FD_RESERVE = 256,
  CDL_MIN_CONNECTIONS = 64,
  CDL_THREAD_STACK = 256 * 1024,
  CDL_STOP_WAIT_MS = 50,
};

struct session;

struct connection {
  struct session* session;
  struct connection* next;
  int client_fd;
  int upstream_fd; /* while it exists, so that a stop can shut it down */
  struct cdl_link* link;
  int copy_done;
};

/* A stopped session lives on until its last connection has gone: a stop does not wait for them. */
struct session {
  struct session* next; /* in handles */
  int port;
  struct cdl_outbound outbound;
  SSL_CTX* tls;
  int cancel_fd; /* readable once the session stops: every wait of the session ends */
  int listen_fd;
  pthread_t accept_thread;
  pthread_mutex_t mu; /* closed, connections, active, at_limit, abandoned */
  pthread_cond_t idle;
  int closed;
  int abandoned; /* the stop returned before the last connection ended: that one frees it */
  struct connection* connections;
  int active;
  int at_limit; /* the limit was reached and said so; cleared once below it again */
};

static pthread_mutex_t handles_mu = PTHREAD_MUTEX_INITIALIZER;
static struct session* handles;
/* open connections of all sessions: each holds two descriptors and two threads */
static pthread_mutex_t open_mu = PTHREAD_MUTEX_INITIALIZER;
static int open_connections;

static int cdlStartThread(pthread_t* thread, int detached, void* (*fn)(void*), void* arg) {
  return cdl_start_thread(thread, detached, CDL_THREAD_STACK, fn, arg);
}

/* As many connections as the process's descriptor limit leaves room for. */
static int cdlConnectionLimit(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  const long room = ((long)limit.rlim_cur - CDL_FD_RESERVE) / 2;
  return room < CDL_MIN_CONNECTIONS ? CDL_MIN_CONNECTIONS : room > (1 << 20) ? 1 << 20 : (int)room;
}

static void cdlSessionFree(struct session* s);

/* track: refused once the session is closed, and while the process is at its connection limit
 * (the client is closed at once, so memory and descriptors stay bounded). */
static int cdlTrack(struct session* s, struct connection* c) {
  const int limit = cdlConnectionLimit();
  pthread_mutex_lock(&open_mu);
  const int room = open_connections < limit;
  if (room) ++open_connections;
  pthread_mutex_unlock(&open_mu);
  pthread_mutex_lock(&s->mu);
  const int ok = !s->closed && room;
  int say = 0;
  if (ok) {
    c->next = s->connections;
    s->connections = c;
    ++s->active;
    s->at_limit = 0;
  } else if (!room && !s->at_limit) {
    s->at_limit = say = 1;
  }
  pthread_mutex_unlock(&s->mu);
  if (room && !ok) {
    pthread_mutex_lock(&open_mu);
    --open_connections;
    pthread_mutex_unlock(&open_mu);
  }
  if (say)
    fprintf(stderr,
            "cinderlux_remote: %d open connections reach the limit the descriptors allow; new "
            "connections to port %d are closed until some end\n",
            limit, s->port);
  return ok;
}

static void cdlUpstreamSocket(void* arg, int fd) {
  struct connection* c = arg;
  pthread_mutex_lock(&c->session->mu);
  c->upstream_fd = fd;
  if (fd >= 0 && c->session->closed) shutdown(fd, SHUT_RDWR);
  pthread_mutex_unlock(&c->session->mu);
}

/* Wakes both copy directions; the sockets are closed by the connection's own thread. */
static void cdlShutConnection(struct connection* c) {
  shutdown(c->client_fd, SHUT_RDWR);
  if (c->upstream_fd >= 0) shutdown(c->upstream_fd, SHUT_RDWR);
}

static void cdlRemove(struct session* s, struct connection* c) {
  pthread_mutex_lock(&s->mu);
  for (struct connection** p = &s->connections; *p; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  c->upstream_fd = -1;
  pthread_mutex_unlock(&s->mu);
  cdl_link_free(c->link);
  close(c->client_fd);
  free(c);
  pthread_mutex_lock(&open_mu);
  --open_connections;
  pthread_mutex_unlock(&open_mu);
  pthread_mutex_lock(&s->mu);
  const int last = --s->active == 0 && s->abandoned;
  if (s->active == 0) pthread_cond_broadcast(&s->idle);
  pthread_mutex_unlock(&s->mu);
  if (last) cdlSessionFree(s);
}

static int cdlWriteClient(int fd, int cancel_fd, const unsigned char* buf, size_t len) {
  while (len > 0) {
    const ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
    if (n > 0) {
      buf += n;
      len -= (size_t)n;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (cdl_wait_fd(fd, POLLOUT, cancel_fd, -1) != 1) return -1;
    } else {
      return -1;
    }
  }
  return 0;
}

/* Client to upstream; at the client's end of stream the upstream gets a half-close. */
static void* cdlCopyUp(void* arg) {
  struct connection* c = arg;
  const int cancel_fd = c->session->cancel_fd;
  unsigned char* buf = malloc(CDL_COPY_BUFFER);
  int end_of_stream = 0;
  while (buf) {
    const ssize_t n = recv(c->client_fd, buf, CDL_COPY_BUFFER, 0);
    if (n > 0) {
      if (cdl_link_write(c->link, buf, (size_t)n) != 0) break;
    } else if (n == 0) {
      end_of_stream = 1;
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (cdl_wait_fd(c->client_fd, POLLIN, cancel_fd, -1) != 1) break;
    } else {
      break;
    }
  }
  if (end_of_stream) cdl_link_close_write(c->link);
  free(buf);
  return NULL;
}

static void* cdlServe(void* arg) {
  struct connection* c = arg;
  struct session* s = c->session;
  if (!cdl_peer_is_own(c->client_fd)) {
    cdlRemove(s, c);
    return NULL;
  }
  const int64_t deadline = cdl_now_ms() + CDL_DIAL_TIMEOUT_MS;
  c->link = cdl_link_dial(&s->outbound, s->tls, s->cancel_fd, deadline, cdlUpstreamSocket, c);
  pthread_mutex_lock(&s->mu);
  const int go = c->link && !s->closed;
  if (c->link) c->upstream_fd = cdl_link_fd(c->link);
  pthread_mutex_unlock(&s->mu);
  pthread_t up;
  if (!go || cdlStartThread(&up, 0, cdlCopyUp, c) != 0) {
    cdlRemove(s, c);
    return NULL;
  }
  unsigned char* buf = malloc(CDL_COPY_BUFFER);
  while (buf) {
    const long n = cdl_link_read(c->link, buf, CDL_COPY_BUFFER);
    if (n <= 0 || cdlWriteClient(c->client_fd, s->cancel_fd, buf, (size_t)n) != 0) break;
  }
  free(buf);
  pthread_mutex_lock(&s->mu);
  cdlShutConnection(c);
  pthread_mutex_unlock(&s->mu);
  pthread_join(up, NULL);
  cdlRemove(s, c);
  return NULL;
}

static void* cdlAcceptLoop(void* arg) {
  struct session* s = arg;
  for (;;) {
    if (cdl_wait_fd(s->listen_fd, POLLIN, s->cancel_fd, -1) != 1) break;
    const int fd = accept4(s->listen_fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        /* out of descriptors for now: wait a little rather than spin or give up */
        struct pollfd p = {s->cancel_fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 0) break;
        continue;
      }
      break;
    }
    /* answers leave at once; a small tail after a large write must not wait for an ACK */
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct connection* c = calloc(1, sizeof *c);
    if (!c) {
      close(fd);
      continue;
    }
    c->session = s;
    c->client_fd = fd;
    c->upstream_fd = -1;
    if (!cdlTrack(s, c)) {
      close(fd);
      free(c);
      continue;
    }
    if (cdlStartThread(NULL, 1, cdlServe, c) != 0) cdlRemove(s, c);
  }
  return NULL;
}

static void cdlSessionFree(struct session* s) {
  if (s->tls) SSL_CTX_free(s->tls);
  cdl_outbound_free(&s->outbound);
  if (s->cancel_fd >= 0) close(s->cancel_fd);
  if (s->listen_fd >= 0) close(s->listen_fd);
  pthread_mutex_destroy(&s->mu);
  pthread_cond_destroy(&s->idle);
  free(s);
}

static int startSession(const char* request) {
  struct session* s = calloc(1, sizeof *s);
  if (!s) return -1;
  s->cancel_fd = s->listen_fd = -1;
  pthread_mutex_init(&s->mu, NULL);
  pthread_condattr_t monotonic;
  pthread_condattr_init(&monotonic);
  pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  pthread_cond_init(&s->idle, &monotonic);
  pthread_condattr_destroy(&monotonic);
  if (cdl_outbound_parse(request, &s->outbound) != 0) {
    cdlSessionFree(s);
    return -1;
  }
  s->tls = cdl_tls_context(&s->outbound);
  s->cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!s->tls || s->cancel_fd < 0 || s->listen_fd < 0 ||
      bind(s->listen_fd, (struct sockaddr*)&addr, sizeof addr) != 0 ||
      listen(s->listen_fd, 128) != 0 ||
      getsockname(s->listen_fd, (struct sockaddr*)&addr, &len) != 0) {
    cdlSessionFree(s);
    return -1;
  }
  s->port = ntohs(addr.sin_port);
  pthread_mutex_lock(&handles_mu);
  s->next = handles;
  handles = s;
  pthread_mutex_unlock(&handles_mu);
  if (cdlStartThread(&s->accept_thread, 0, cdlAcceptLoop, s) != 0) {
    pthread_mutex_lock(&handles_mu);
    for (struct session** p = &handles; *p; p = &(*p)->next) {
      if (*p == s) {
        *p = s->next;
        break;
      }
    }
    pthread_mutex_unlock(&handles_mu);
    cdlSessionFree(s);
    return -1;
  }
  return s->port;
}

static void stopSession(int port) {
  struct session* s = NULL;
  pthread_mutex_lock(&handles_mu);
  for (struct session** p = &handles; *p; p = &(*p)->next) {
    if ((*p)->port == port) {
      s = *p;
      *p = s->next;
      break;
    }
  }
  pthread_mutex_unlock(&handles_mu);
  if (!s) return;
  const uint64_t one = 1;
  if (write(s->cancel_fd, &one, sizeof one) != sizeof one) {
    /* an eventfd write fails only on overflow, which a single write cannot reach */
  }
  /* the accept loop waits on the cancel as well, so it ends at once */
  shutdown(s->listen_fd, SHUT_RDWR);
  pthread_join(s->accept_thread, NULL);
  close(s->listen_fd);
  s->listen_fd = -1;
  /* Open connections are shut down here and end on their own threads, which see the cancel in
   * any wait (a name lookup included), so they are normally gone within milliseconds: the stop
   * waits for that briefly, so that a host exiting next does not tear OpenSSL down under them,
   * but never longer than CDL_STOP_WAIT_MS; past it the last connection frees the session. */
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += (long)CDL_STOP_WAIT_MS * 1000000L;
  until.tv_sec += until.tv_nsec / 1000000000L;
  until.tv_nsec %= 1000000000L;
  pthread_mutex_lock(&s->mu);
  s->closed = 1;
  for (struct connection* c = s->connections; c; c = c->next) cdlShutConnection(c);
  while (s->active > 0 && pthread_cond_timedwait(&s->idle, &s->mu, &until) == 0) {
  }
  const int idle = s->active == 0;
  if (!idle) s->abandoned = 1;
  pthread_mutex_unlock(&s->mu);
  if (idle) cdlSessionFree(s);
}

CDL_EXPORT int cdl_remote_start(char* request) {
  if (!request) return -1;
  return startSession(request);
}

CDL_EXPORT void cdl_remote_stop(int port) {
  if (port < 1 || port > 65535) return;
  stopSession(port);
}

CDL_EXPORT void* cdl_remote_alloc(int size) {
  if (size < 1 || size > CDL_ALLOC_MAX) return NULL;
  return malloc((size_t)size);
}

CDL_EXPORT void cdl_remote_free(void* buffer) { free(buffer); }
