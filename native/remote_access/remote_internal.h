#ifndef CDL_REMOTE_INTERNAL_H
#define CDL_REMOTE_INTERNAL_H
/* The tunnel library's parts (internal, nothing here is exported). */
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "peer_owner.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { CDL_NAME_MAX = 256 };

/* One validated start request: the outbound as the dialer needs it. */
struct cdl_outbound {
  char server[CDL_NAME_MAX];
  uint16_t server_port;
  unsigned char uuid[16];
  uint16_t target_port;
  char server_name[CDL_NAME_MAX]; /* the TLS peer name: SNI (unless an address) and verification */
  unsigned char alpn[256];        /* ALPN in wire form; alpn_len 0 for none */
  size_t alpn_len;
  int min_version, max_version;   /* OpenSSL protocol versions; 0 for the library's bounds */
  char* certificate;              /* extra trusted PEM, or NULL */
  int websocket;
  char* ws_path;                  /* "/..." */
  char* ws_headers;               /* "Name: value\r\n" lines, Host among them */
};

/* Parses and checks a start request; 0 on success (free with cdl_outbound_free), else -1. */
int cdl_outbound_parse(const char* request, struct cdl_outbound* out);
void cdl_outbound_free(struct cdl_outbound* out);

/* The TLS client context of an outbound (system store plus its certificate), or NULL; the
 * caller owns a reference (SSL_CTX_free). Outbounds of one TLS setting share one context, so the
 * system store is read once per setting rather than once per start. */
SSL_CTX* cdl_tls_context(const struct cdl_outbound* out);

/* Starts a thread that takes no signals (the host's handlers stay on its own threads, and a write
 * to a closed socket fails with EPIPE instead of raising SIGPIPE); 0 on success. thread may be
 * NULL for a detached one. */
int cdl_start_thread(pthread_t* thread, int detached, size_t stack, void* (*fn)(void*), void* arg);

/* The upstream side of one connection: TCP, TLS, optionally WebSocket, carrying VLESS. Reads and
 * writes may come from two threads at once. */
struct cdl_link;

/* Resolves, connects and handshakes (TLS, WebSocket, VLESS request) before deadline_ms
 * (CLOCK_MONOTONIC); every wait also ends when cancel_fd becomes readable. on_socket is called
 * with the socket as soon as it exists, so that a stop can shut it down. NULL on failure. */
struct cdl_link* cdl_link_dial(const struct cdl_outbound* out, SSL_CTX* ctx, int cancel_fd,
                               int64_t deadline_ms, void (*on_socket)(void*, int), void* arg);
/* Up to cap payload bytes of the service; 0 at end of stream, -1 on failure. */
long cdl_link_read(struct cdl_link* link, unsigned char* buf, size_t cap);
/* Writes all of buf; 0, or -1 on failure. */
int cdl_link_write(struct cdl_link* link, const unsigned char* buf, size_t len);
/* Ends the sending side alone where the transport allows it (TLS over TCP; not WebSocket). */
void cdl_link_close_write(struct cdl_link* link);
int cdl_link_fd(const struct cdl_link* link);
/* Frees the link and closes its socket. */
void cdl_link_free(struct cdl_link* link);

int64_t cdl_now_ms(void);
/* Waits for events on fd or for cancel_fd; 1 ready, 0 timed out, -1 cancelled or failed.
 * deadline_ms < 0 waits without a limit. */
int cdl_wait_fd(int fd, short events, int cancel_fd, int64_t deadline_ms);

/* The system resolver (getaddrinfo): the addresses of host and port, or NULL, also once
 * deadline_ms (CLOCK_MONOTONIC) passes or cancel_fd becomes readable while a name is looked up. */
struct addrinfo* cdl_resolve(const char* host, uint16_t port, int cancel_fd, int64_t deadline_ms);


#ifdef __cplusplus
}
#endif
#endif
