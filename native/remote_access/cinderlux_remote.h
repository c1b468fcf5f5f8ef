#ifndef CINDERLUX_REMOTE_H
#define CINDERLUX_REMOTE_H
/* The remote tunnel library: each start opens a loopback TCP listener whose connections are
 * forwarded through one VLESS outbound (over TLS, or WebSocket over TLS) to 127.0.0.1 and a fixed
 * port as the relay node sees it. Every function may be called from any thread. */
#ifdef __cplusplus
extern "C" {
#endif
#if defined(_WIN32)
#define CDL_EXPORT __declspec(dllexport)
#else
#define CDL_EXPORT __attribute__((visibility("default")))
#endif

/* request: a zero-terminated UTF-8 JSON object {"outbound": {...}, "targetPort": 1..65535} in a
 * buffer of cdl_remote_alloc; the library keeps no pointer to it. The loopback port of the new
 * session (1..65535), or -1 for any refusal or failure. */
CDL_EXPORT int cdl_remote_start(char* request);
/* Stops the session on port: its listener and open connections are closed before it returns,
 * within about 50 ms whatever its dials and name lookups are doing. An unknown or already stopped
 * port does nothing. */
CDL_EXPORT void cdl_remote_stop(int port);
/* A buffer of size bytes (1..1048576), else NULL; never stops the process. */
CDL_EXPORT void* cdl_remote_alloc(int size);
/* Frees a buffer of cdl_remote_alloc; NULL is allowed. */
CDL_EXPORT void cdl_remote_free(void* buffer);

#ifdef __cplusplus
}
#endif
#endif
