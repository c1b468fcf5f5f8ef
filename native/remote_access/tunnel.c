/* The upstream side of a connection: TCP to the relay node, TLS, optionally a WebSocket, and the
 * VLESS request for 127.0.0.1:<target>. OpenSSL objects are not safe for two threads at once, so
 * the socket is non-blocking and every SSL call runs under the link's lock; waiting happens
 * outside it. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "remote_internal.h"

enum {
  CDL_WS_CHUNK = 16384,
  CDL_WS_READ = 65536 + 16,
  CDL_WS_HANDSHAKE_MAX = 8192,
  CDL_TLS_READ_AHEAD = 65536,
};

struct cdl_link {
  int fd;
  int cancel_fd;
  SSL* ssl;
  pthread_mutex_t ssl_mu;   /* every SSL call */
  pthread_mutex_t write_mu; /* whole WebSocket frames */
  int websocket;
  /* VLESS response header still to strip: -2 before the version, -1 before the addons length */
  int response_left;
  /* WebSocket input: raw bytes buffered, and what is left of the current frame's payload */
  unsigned char* rbuf;
  size_t rpos, rlen;
  uint64_t payload_left;
  int frame_masked;
  unsigned char frame_mask[4];
  uint64_t frame_offset;
  unsigned char* wbuf;
  int write_closed;
};

int64_t cdl_now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int cdl_wait_fd(int fd, short events, int cancel_fd, int64_t deadline_ms) {
  for (;;) {
    struct pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
    int timeout = -1;
    if (deadline_ms >= 0) {
      const int64_t left = deadline_ms - cdl_now_ms();
      if (left <= 0) return 0;
      timeout = left > 60000 ? 60000 : (int)left;
    }
    const int n = poll(fds, cancel_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) continue; /* the loop re-checks the deadline */
    if (cancel_fd >= 0 && fds[1].revents) return -1;
    if (fds[0].revents & POLLNVAL) return -1;
    return 1; /* readiness or an error, which the next call reports */
  }
}

int cdl_start_thread(pthread_t* thread, int detached, size_t stack, void* (*fn)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t ignored;
  const int rc = pthread_create(thread ? thread : &ignored, &attr, fn, arg);
  pthread_sigmask(SIG_SETMASK, &old, NULL);
  pthread_attr_destroy(&attr);
  return rc;
}

static SSL_CTX* cdlNewTlsContext(const struct cdl_outbound* out) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return NULL;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
  int ok = SSL_CTX_set_default_verify_paths(ctx) == 1;
  if (ok && out->certificate) {
    BIO* bio = BIO_new_mem_buf(out->certificate, -1);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    int added = 0;
    X509* cert;
    while (bio && (cert = PEM_read_bio_X509(bio, NULL, NULL, NULL)) != NULL) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error(); /* the end of the PEM text reads as an error */
    BIO_free(bio);
    ok = added > 0;
  }
  if (ok && out->min_version) ok = SSL_CTX_set_min_proto_version(ctx, out->min_version) == 1;
  if (ok && out->max_version) ok = SSL_CTX_set_max_proto_version(ctx, out->max_version) == 1;
  if (ok && out->alpn_len)
    ok = SSL_CTX_set_alpn_protos(ctx, out->alpn, (unsigned)out->alpn_len) == 0;
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  /* one read() takes every record that has arrived (cdlRawRead) */
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, CDL_TLS_READ_AHEAD);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (!ok) {
    SSL_CTX_free(ctx);
    return NULL;
  }
  return ctx;
}

/* Contexts by TLS setting (trusted certificate, versions, ALPN). The few settings a process meets
 * stay; past the bound the oldest is dropped from the table (sessions keep their reference). */
enum { CDL_TLS_CACHE = 8 };
struct cdl_tls_entry {
  char* certificate;
  int min_version, max_version;
  unsigned char alpn[256];
  size_t alpn_len;
  SSL_CTX* ctx;
};
static pthread_mutex_t tls_cache_mu = PTHREAD_MUTEX_INITIALIZER;
static struct cdl_tls_entry tls_cache[CDL_TLS_CACHE];
static int tls_cache_used;

static int cdlSameTlsSetting(const struct cdl_tls_entry* e, const struct cdl_outbound* out) {
  const int same_certificate =
      (!e->certificate && !out->certificate) ||
      (e->certificate && out->certificate && strcmp(e->certificate, out->certificate) == 0);
  return same_certificate && e->min_version == out->min_version &&
         e->max_version == out->max_version && e->alpn_len == out->alpn_len &&
         memcmp(e->alpn, out->alpn, out->alpn_len) == 0;
}

/* Under tls_cache_mu: a new reference to the kept context of out's setting, or NULL. */
static SSL_CTX* cdlKeptTlsContext(const struct cdl_outbound* out) {
  for (int i = 0; i < tls_cache_used; ++i) {
    if (cdlSameTlsSetting(&tls_cache[i], out)) {
      SSL_CTX_up_ref(tls_cache[i].ctx);
      return tls_cache[i].ctx;
    }
  }
  return NULL;
}

SSL_CTX* cdl_tls_context(const struct cdl_outbound* out) {
  pthread_mutex_lock(&tls_cache_mu);
  SSL_CTX* kept = cdlKeptTlsContext(out);
  pthread_mutex_unlock(&tls_cache_mu);
  if (kept) return kept;
  /* made outside the lock: reading the system store takes tens of milliseconds */
  SSL_CTX* ctx = cdlNewTlsContext(out);
  if (!ctx) return NULL;
  char* certificate = out->certificate ? strdup(out->certificate) : NULL;
  if (out->certificate && !certificate) return ctx; /* served, just not kept */
  pthread_mutex_lock(&tls_cache_mu);
  if ((kept = cdlKeptTlsContext(out)) != NULL) { /* another start made it meanwhile */
    pthread_mutex_unlock(&tls_cache_mu);
    SSL_CTX_free(ctx);
    free(certificate);
    return kept;
  }
  if (tls_cache_used == CDL_TLS_CACHE) {
    SSL_CTX_free(tls_cache[0].ctx);
    free(tls_cache[0].certificate);
    memmove(tls_cache, tls_cache + 1, sizeof tls_cache[0] * (CDL_TLS_CACHE - 1));
    --tls_cache_used;
  }
  struct cdl_tls_entry* e = &tls_cache[tls_cache_used++];
  e->certificate = certificate;
  e->min_version = out->min_version;
  e->max_version = out->max_version;
  memcpy(e->alpn, out->alpn, out->alpn_len);
  e->alpn_len = out->alpn_len;
  e->ctx = ctx;
  SSL_CTX_up_ref(ctx);
  pthread_mutex_unlock(&tls_cache_mu);
  return ctx;
}

static int cdlIsAddress(const char* name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

static int cdlCancelled(int cancel_fd) {
  struct pollfd p = {cancel_fd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

static int cdlConnect(const struct cdl_outbound* out, int cancel_fd, int64_t deadline,
                      void (*on_socket)(void*, int), void* arg) {
  struct addrinfo* list = cdl_resolve(out->server, out->server_port, cancel_fd, deadline);
  if (!list) return -1;
  int fd = -1;
  for (struct addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    on_socket(arg, fd);
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      if (cdl_wait_fd(fd, POLLOUT, cancel_fd, deadline) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        rc = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
      }
    }
    if (rc != 0) {
      on_socket(arg, -1);
      close(fd);
      fd = -1;
      if (cdl_now_ms() >= deadline || cdlCancelled(cancel_fd)) break;
    }
  }
  freeaddrinfo(list);
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

/* Waits until the socket can do what the SSL error asks for; -1 for any other error, a
 * cancel or the end of the wait. */
static int cdlWaitSsl(struct cdl_link* link, int err, int64_t deadline) {
  short events;
  if (err == SSL_ERROR_WANT_READ)
    events = POLLIN;
  else if (err == SSL_ERROR_WANT_WRITE)
    events = POLLOUT;
  else
    return -1;
  return cdl_wait_fd(link->fd, events, link->cancel_fd, deadline) == 1 ? 0 : -1;
}

/* One SSL operation retried until it completes, fails, or the wait ends. */
enum { CDL_SSL_READ, CDL_SSL_WRITE, CDL_SSL_HANDSHAKE, CDL_SSL_SHUTDOWN };
static long cdlSslRun(struct cdl_link* link, int op, void* buf, size_t len, int64_t deadline) {
  for (;;) {
    size_t done = 0;
    int rc;
    pthread_mutex_lock(&link->ssl_mu);
    ERR_clear_error();
    switch (op) {
      case CDL_SSL_READ:
        rc = SSL_read_ex(link->ssl, buf, len, &done);
        break;
      case CDL_SSL_WRITE:
        rc = SSL_write_ex(link->ssl, buf, len, &done);
        break;
      case CDL_SSL_HANDSHAKE:
        rc = SSL_connect(link->ssl);
        break;
      default:
        rc = SSL_shutdown(link->ssl) >= 0 ? 1 : -1;
        break;
    }
    const int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(link->ssl, rc);
    pthread_mutex_unlock(&link->ssl_mu);
    if (err == SSL_ERROR_NONE) return (long)done;
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (cdlWaitSsl(link, err, deadline) != 0) return -1;
  }
}

/* The payload of every record that has arrived, up to cap, waiting only while there is none.
 * Relays often send small records (v2ray writes one per 2 KiB buffer): with read-ahead one socket
 * read takes many of them, and the caller forwards them in one write instead of one per record. */
static long cdlRawRead(struct cdl_link* link, unsigned char* buf, size_t cap) {
  size_t got = 0;
  for (;;) {
    size_t done = 0;
    pthread_mutex_lock(&link->ssl_mu);
    ERR_clear_error();
    const int rc = SSL_read_ex(link->ssl, buf + got, cap - got, &done);
    const int err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(link->ssl, rc);
    pthread_mutex_unlock(&link->ssl_mu);
    if (err == SSL_ERROR_NONE) {
      got += done;
      if (got == cap) return (long)got;
      continue;
    }
    /* what came before an end or a failure goes first; the next call meets it again */
    if (got > 0) return (long)got;
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (cdlWaitSsl(link, err, -1) != 0) return -1;
  }
}

static int cdlRawWriteAll(struct cdl_link* link, const unsigned char* buf, size_t len,
                          int64_t deadline) {
  while (len > 0) {
    const long n = cdlSslRun(link, CDL_SSL_WRITE, (void*)buf, len, deadline);
    if (n <= 0) return -1;
    buf += n;
    len -= (size_t)n;
  }
  return 0;
}

/* ---- WebSocket (RFC 6455), client side ---- */

static int cdlWsFrame(struct cdl_link* link, int opcode, const unsigned char* payload, size_t len,
                      int64_t deadline) {
  unsigned char* f = link->wbuf;
  size_t h = 0;
  f[h++] = (unsigned char)(0x80 | opcode);
  if (len < 126) {
    f[h++] = (unsigned char)(0x80 | len);
  } else if (len <= 0xffff) {
    f[h++] = 0x80 | 126;
    f[h++] = (unsigned char)(len >> 8);
    f[h++] = (unsigned char)len;
  } else {
    f[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) f[h++] = (unsigned char)((uint64_t)len >> (8 * i));
  }
  unsigned char* mask = f + h;
  if (RAND_bytes(mask, 4) != 1) return -1;
  h += 4;
  for (size_t i = 0; i < len; ++i) f[h + i] = payload[i] ^ mask[i & 3];
  return cdlRawWriteAll(link, f, h + len, deadline);
}

static int cdlWsSend(struct cdl_link* link, int opcode, const unsigned char* data, size_t len,
                     int64_t deadline) {
  pthread_mutex_lock(&link->write_mu);
  int rc = 0;
  do {
    const size_t part = len > CDL_WS_CHUNK ? CDL_WS_CHUNK : len;
    rc = cdlWsFrame(link, opcode, data, part, deadline);
    data += part;
    len -= part;
  } while (rc == 0 && len > 0);
  pthread_mutex_unlock(&link->write_mu);
  return rc;
}

/* Makes at least want bytes available in rbuf; 1, 0 at end of stream, -1 on failure. */
static int cdlWsFill(struct cdl_link* link, size_t want) {
  if (link->rlen - link->rpos >= want) return 1;
  if (link->rpos > 0) {
    memmove(link->rbuf, link->rbuf + link->rpos, link->rlen - link->rpos);
    link->rlen -= link->rpos;
    link->rpos = 0;
  }
  while (link->rlen < want) {
    const long n = cdlRawRead(link, link->rbuf + link->rlen, CDL_WS_READ - link->rlen);
    if (n <= 0) return (int)n;
    link->rlen += (size_t)n;
  }
  return 1;
}

static long cdlWsReadOne(struct cdl_link* link, unsigned char* buf, size_t cap) {
  for (;;) {
    if (link->payload_left > 0) {
      int rc = cdlWsFill(link, 1);
      if (rc <= 0) return -1; /* a stream that ends inside a frame is broken */
      size_t n = link->rlen - link->rpos;
      if (n > cap) n = cap;
      if (n > link->payload_left) n = (size_t)link->payload_left;
      memcpy(buf, link->rbuf + link->rpos, n);
      if (link->frame_masked) {
        for (size_t i = 0; i < n; ++i) buf[i] ^= link->frame_mask[(link->frame_offset + i) & 3];
      }
      link->frame_offset += n;
      link->rpos += n;
      link->payload_left -= n;
      return (long)n;
    }
    int rc = cdlWsFill(link, 2);
    if (rc <= 0) return rc;
    const unsigned char* p = link->rbuf + link->rpos;
    const int opcode = p[0] & 0x0f;
    const int masked = (p[1] & 0x80) != 0;
    uint64_t len = p[1] & 0x7f;
    size_t head = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
    rc = cdlWsFill(link, head);
    if (rc <= 0) return -1;
    p = link->rbuf + link->rpos;
    size_t at = 2;
    if (len == 126) {
      len = (uint64_t)p[2] << 8 | p[3];
      at = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
      at = 10;
    }
    link->frame_masked = masked;
    if (masked) memcpy(link->frame_mask, p + at, 4);
    link->rpos += head;
    link->frame_offset = 0;
    if (opcode >= 0x8) { /* control frames: whole, at most 125 bytes */
      if (len > 125 || !(p[0] & 0x80)) return -1;
      if (cdlWsFill(link, (size_t)len) <= 0) return -1;
      unsigned char control[125];
      memcpy(control, link->rbuf + link->rpos, (size_t)len);
      if (masked) {
        for (size_t i = 0; i < len; ++i) control[i] ^= link->frame_mask[i & 3];
      }
      link->rpos += (size_t)len;
      if (opcode == 0x8) return 0;
      if (opcode == 0x9 && cdlWsSend(link, 0xA, control, (size_t)len, -1) != 0) return -1;
      continue;
    }
    link->payload_left = len; /* text, binary and continuation frames carry the stream */
  }
}

/* Whether rbuf holds the next frame's header whole and it starts a data frame with payload, so
 * that reading on takes no wait. */
static int cdlWsDataBuffered(const struct cdl_link* link) {
  const size_t avail = link->rlen - link->rpos;
  if (avail < 2) return 0;
  const unsigned char* p = link->rbuf + link->rpos;
  if ((p[0] & 0x0f) >= 0x8) return 0;
  uint64_t len = p[1] & 0x7f;
  const size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
  const size_t head = 2 + extra + ((p[1] & 0x80) ? 4 : 0);
  if (avail <= head) return 0;
  if (extra) {
    len = 0;
    for (size_t i = 0; i < extra; ++i) len = len << 8 | p[2 + i];
  }
  return len > 0;
}

/* As many frames' payload as have arrived, up to cap: relays send many small frames. */
static long cdlWsRead(struct cdl_link* link, unsigned char* buf, size_t cap) {
  long got = cdlWsReadOne(link, buf, cap);
  while (got > 0 && (size_t)got < cap &&
         (link->payload_left > 0 ? link->rpos < link->rlen : cdlWsDataBuffered(link))) {
    const long n = cdlWsReadOne(link, buf + got, cap - (size_t)got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

static void cdlBase64(const unsigned char* in, size_t len, char* out) {
  EVP_EncodeBlock((unsigned char*)out, in, (int)len);
}

static int cdlWsHandshake(struct cdl_link* link, const struct cdl_outbound* out, int64_t deadline) {
  unsigned char nonce[16];
  char key[32];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return -1;
  cdlBase64(nonce, sizeof nonce, key);
  const size_t need = strlen(out->ws_path) + strlen(out->ws_headers) + 256;
  char* request = malloc(need);
  if (!request) return -1;
  const int n = snprintf(request, need,
                         "GET %s HTTP/1.1\r\n%sUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                         out->ws_path, out->ws_headers, key);
  int rc = cdlRawWriteAll(link, (const unsigned char*)request, (size_t)n, deadline);
  free(request);
  if (rc != 0) return -1;

  /* The answer's head, then any frame bytes that came with it stay in rbuf. */
  char* end = NULL;
  while (!end) {
    if (link->rlen >= CDL_WS_HANDSHAKE_MAX) return -1;
    const long got = cdlSslRun(link, CDL_SSL_READ, link->rbuf + link->rlen,
                               CDL_WS_HANDSHAKE_MAX - link->rlen, deadline);
    if (got <= 0) return -1;
    link->rlen += (size_t)got;
    link->rbuf[link->rlen] = '\0';
    end = strstr((char*)link->rbuf, "\r\n\r\n");
  }
  *end = '\0';
  const char* head = (const char*)link->rbuf;
  if (strncmp(head, "HTTP/1.1 101", 12) != 0) return -1;
  /* Sec-WebSocket-Accept = base64(SHA-1(key + GUID)) */
  char joined[128];
  snprintf(joined, sizeof joined, "%s258EAFA5-E914-47DA-95CA-C5AB0DC85B11", key);
  unsigned char digest[20];
  unsigned int dlen = 0;
  if (EVP_Digest(joined, strlen(joined), digest, &dlen, EVP_sha1(), NULL) != 1) return -1;
  char expected[32];
  cdlBase64(digest, sizeof digest, expected);
  int accepted = 0;
  for (const char* line = strstr(head, "\r\n"); line; line = strstr(line + 2, "\r\n")) {
    const char* name = line + 2;
    if (strncasecmp(name, "Sec-WebSocket-Accept:", 21) == 0) {
      const char* v = name + 21;
      while (*v == ' ' || *v == '\t') ++v;
      accepted = strncmp(v, expected, strlen(expected)) == 0;
    }
  }
  if (!accepted) return -1;
  link->rpos = (size_t)(end + 4 - (char*)link->rbuf);
  return 0;
}

/* ---- the link ---- */

static struct cdl_link* cdlLinkNew(int fd, int cancel_fd) {
  struct cdl_link* link = calloc(1, sizeof *link);
  if (!link) return NULL;
  link->fd = fd;
  link->cancel_fd = cancel_fd;
  link->response_left = -2;
  pthread_mutex_init(&link->ssl_mu, NULL);
  pthread_mutex_init(&link->write_mu, NULL);
  return link;
}

struct cdl_link* cdl_link_dial(const struct cdl_outbound* out, SSL_CTX* ctx, int cancel_fd,
                               int64_t deadline, void (*on_socket)(void*, int), void* arg) {
  const int fd = cdlConnect(out, cancel_fd, deadline, on_socket, arg);
  if (fd < 0) return NULL;
  struct cdl_link* link = cdlLinkNew(fd, cancel_fd);
  if (!link) {
    on_socket(arg, -1);
    close(fd);
    return NULL;
  }
  link->ssl = SSL_new(ctx);
  int ok = link->ssl && SSL_set_fd(link->ssl, fd) == 1;
  if (ok && !cdlIsAddress(out->server_name))
    ok = SSL_set_tlsext_host_name(link->ssl, out->server_name) == 1 &&
         SSL_set1_host(link->ssl, out->server_name) == 1;
  else if (ok)
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(link->ssl), out->server_name) == 1;
  ok = ok && cdlSslRun(link, CDL_SSL_HANDSHAKE, NULL, 0, deadline) >= 0 &&
       SSL_get_verify_result(link->ssl) == X509_V_OK;
  if (ok && out->websocket) {
    link->websocket = 1;
    link->rbuf = malloc(CDL_WS_READ + 1);
    link->wbuf = malloc(CDL_WS_CHUNK + 14);
    ok = link->rbuf && link->wbuf && cdlWsHandshake(link, out, deadline) == 0;
  }
  if (ok) {
    /* version 0, the user id, no addons, TCP to 127.0.0.1:<target> */
    unsigned char header[26];
    size_t h = 0;
    header[h++] = 0;
    memcpy(header + h, out->uuid, 16);
    h += 16;
    header[h++] = 0;
    header[h++] = 1;
    header[h++] = (unsigned char)(out->target_port >> 8);
    header[h++] = (unsigned char)out->target_port;
    header[h++] = 1;
    header[h++] = 127;
    header[h++] = 0;
    header[h++] = 0;
    header[h++] = 1;
    ok = (link->websocket ? cdlWsSend(link, 0x2, header, h, deadline)
                          : cdlRawWriteAll(link, header, h, deadline)) == 0;
    OPENSSL_cleanse(header, sizeof header);
  }
  if (!ok) {
    on_socket(arg, -1);
    cdl_link_free(link);
    return NULL;
  }
  return link;
}

long cdl_link_read(struct cdl_link* link, unsigned char* buf, size_t cap) {
  for (;;) {
    const long n = link->websocket ? cdlWsRead(link, buf, cap) : cdlRawRead(link, buf, cap);
    if (n <= 0 || link->response_left == 0) {
      /* a stream that ends before the response header is a refusal */
      if (n == 0 && link->response_left != 0) return -1;
      return n;
    }
    /* strip the VLESS response header: version 0, addons length, addons */
    size_t at = 0;
    while (at < (size_t)n && link->response_left != 0) {
      if (link->response_left == -2) {
        if (buf[at++] != 0) return -1;
        link->response_left = -1;
      } else if (link->response_left == -1) {
        link->response_left = buf[at++];
      } else {
        const size_t skip = (size_t)n - at < (size_t)link->response_left
                                ? (size_t)n - at
                                : (size_t)link->response_left;
        at += skip;
        link->response_left -= (int)skip;
      }
    }
    if (at < (size_t)n) {
      memmove(buf, buf + at, (size_t)n - at);
      return n - (long)at;
    }
  }
}

int cdl_link_write(struct cdl_link* link, const unsigned char* buf, size_t len) {
  if (link->websocket) return cdlWsSend(link, 0x2, buf, len, -1);
  return cdlRawWriteAll(link, buf, len, -1);
}

void cdl_link_close_write(struct cdl_link* link) {
  if (link->websocket || link->write_closed) return;
  link->write_closed = 1;
  /* close_notify ends the relay's reading; its answers still arrive */
  cdlSslRun(link, CDL_SSL_SHUTDOWN, NULL, 0, cdl_now_ms() + 5000);
}

int cdl_link_fd(const struct cdl_link* link) { return link->fd; }

void cdl_link_free(struct cdl_link* link) {
  if (!link) return;
  SSL_free(link->ssl);
  if (link->fd >= 0) close(link->fd);
  free(link->rbuf);
  free(link->wbuf);
  pthread_mutex_destroy(&link->ssl_mu);
  pthread_mutex_destroy(&link->write_mu);
  free(link);
}
