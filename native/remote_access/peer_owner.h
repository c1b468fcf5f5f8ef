#ifndef CDL_REMOTE_PEER_OWNER_H
#define CDL_REMOTE_PEER_OWNER_H
/* Whose program is at the other end of a loopback connection (internal, not exported). */
#include <stdio.h>
#if defined(_WIN32)
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The owner uid of the client socket whose row in a /proc/net/tcp or tcp6 line has local address
 * peer and remote address local, or -1 when the line is not that row. */
long cdl_tcp_row_owner(const char* line, const struct sockaddr_in* peer,
                       const struct sockaddr_in* local);
/* The same over a whole table file; -1 when no row matches. */
long cdl_tcp_table_owner(FILE* table, const struct sockaddr_in* peer,
                         const struct sockaddr_in* local);
/* 1 when the client socket of an accepted loopback connection belongs to this user, else 0. */
int cdl_peer_is_own(int accepted_fd);

#ifdef __cplusplus
}
#endif
#endif
