/* Only this user's programs may use the forwarder: a loopback listener is reachable by every user
 * of the machine, and each connection spends this user's relay credential. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "peer_owner.h"

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

/* Reads "HEX:PORT" where HEX is 8 (IPv4) or 32 (IPv6) hex digits of the kernel's raw address
 * words; the IPv4 form is returned as a v4-mapped IPv6 address. */
static const char* cdlReadTcpEndpoint(const char* p, struct in6_addr* addr, unsigned* port) {
  while (*p == ' ') ++p;
  /* The colon bounds the address, so the length check below keeps each eight-digit copy inside the
     text. */
  const char* colon = strchr(p, ':');
  if (!colon) return NULL;
  const size_t digits = (size_t)(colon - p);
  if (digits != 8 && digits != 32) return NULL;
  uint32_t words[4] = {0, 0, 0, 0};
  for (size_t w = 0; w < digits / 8; ++w) {
    char hex[9];
    memcpy(hex, p + w * 8, 8);
    hex[8] = '\0';
    char* end = NULL;
    words[w] = (uint32_t)strtoul(hex, &end, 16);
    if (*end) return NULL;
  }
  memset(addr, 0, sizeof *addr);
  if (digits == 8) {
    addr->s6_addr[10] = 0xff;
    addr->s6_addr[11] = 0xff;
    memcpy(&addr->s6_addr[12], &words[0], 4);
  } else {
    memcpy(addr->s6_addr, words, 16);
  }
  char* end = NULL;
  /* Unlike the address, the port is printed as a plain number: 1F90 is 8080. It therefore stays in
     host order here. */
  const unsigned long value = strtoul(colon + 1, &end, 16);
  if (end == colon + 1 || value > 65535) return NULL;
  *port = (unsigned)value;
  return end;
}

/* Maps the wanted IPv4 address to ::ffff:a.b.c.d, the form the row reader gives for both tables,
   so one 16-byte comparison serves tcp and tcp6. */
static int cdlSameEndpoint(const struct in6_addr* addr, unsigned port,
                           const struct sockaddr_in* want) {
  struct in6_addr mapped;
  memset(&mapped, 0, sizeof mapped);
  mapped.s6_addr[10] = 0xff;
  mapped.s6_addr[11] = 0xff;
  memcpy(&mapped.s6_addr[12], &want->sin_addr.s_addr, 4);
  return port == ntohs(want->sin_port) && memcmp(addr, &mapped, sizeof mapped) == 0;
}

long cdl_tcp_row_owner(const char* line, const struct sockaddr_in* peer,
                       const struct sockaddr_in* local) {
  /* "  sl  local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..." */
  const char* p = strchr(line, ':');
  /* The first colon ends the row number; a line without one, such as the table's heading, is no
     match. */
  if (!p) return -1;
  struct in6_addr a, b;
  unsigned pa = 0, pb = 0;
  p = cdlReadTcpEndpoint(p + 1, &a, &pa);
  if (!p) return -1;
  p = cdlReadTcpEndpoint(p, &b, &pb);
  if (!p) return -1;
  /* The row sought is the client's own socket, so its local end is our peer and its remote end is
     our local address. The accepted socket has a row too, with the ends the other way round, and
     must not match. */
  if (!cdlSameEndpoint(&a, pa, peer) || !cdlSameEndpoint(&b, pb, local)) return -1;
  /* st, tx:rx, tr:when, retrnsmt, then the uid */
  for (int field = 0; field < 4; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return -1;
    while (*p && *p != ' ') ++p;
  }
  char* end = NULL;
  const unsigned long uid = strtoul(p, &end, 10);
  /* The number must end at a space or the line's end, so a field like 1000x is refused rather than
     read as 1000. */
  if (end == p || (*end != ' ' && *end != '\0' && *end != '\n')) return -1;
  return (long)uid;
}

long cdl_tcp_table_owner(FILE* table, const struct sockaddr_in* peer,
                         const struct sockaddr_in* local) {
  char line[512];
  while (fgets(line, sizeof line, table)) {
    const size_t n = strlen(line);
    /* A full buffer holds 511 characters without a newline. The rest is dropped so that it isn't
       parsed as a row of its own; a last line that merely lacks its newline is still read. */
    if (n && line[n - 1] != '\n' && !feof(table)) {
      int c;  /* a longer line than any row: skip its rest */
      while ((c = fgetc(table)) != EOF && c != '\n') {
      }
      continue;
    }
    const long uid = cdl_tcp_row_owner(line, peer, local);
    /* Zero is a real owner (root), so only negative values mean no match. */
    if (uid >= 0) return uid;
  }
  return -1;
}

/* Looks the client's socket up in the kernel's tables and compares its owner with the effective
   uid. Every failure, and a client found in neither table, gives 0. */
int cdl_peer_is_own(int accepted_fd) {
  struct sockaddr_in peer, local;
  socklen_t pl = sizeof peer, ll = sizeof local;
  if (getpeername(accepted_fd, (struct sockaddr*)&peer, &pl) != 0 || peer.sin_family != AF_INET)
    return 0;
  if (getsockname(accepted_fd, (struct sockaddr*)&local, &ll) != 0 || local.sin_family != AF_INET)
    return 0;
  /* A client of an IPv6 socket reaches 127.0.0.1 as a v4-mapped row of tcp6. */
  static const char* const tables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
  for (size_t i = 0; i < sizeof tables / sizeof tables[0]; ++i) {
    FILE* f = fopen(tables[i], "re");
    /* A table that can't be opened is skipped, so the other one can still answer. */
    if (!f) continue;
    const long uid = cdl_tcp_table_owner(f, &peer, &local);
    fclose(f);
    /* The first matching row decides, even when it names another user. */
    if (uid >= 0) return (uid_t)uid == geteuid();
  }
  return 0;
}

#else /* _WIN32: the owning process of the client's TCP row must run as this user. */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

static int cdlProcessIsOwnUser(DWORD pid) {
  int own = 0;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  /* A process that can't be opened counts as another user's. */
  if (!process) return 0;
  HANDLE theirs = NULL, mine = NULL;
  if (OpenProcessToken(process, TOKEN_QUERY, &theirs) &&
      OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &mine)) {
    unsigned char a[256], b[256];
    DWORD al = 0, bl = 0;
    if (GetTokenInformation(theirs, TokenUser, a, sizeof a, &al) &&
        GetTokenInformation(mine, TokenUser, b, sizeof b, &bl)) {
      /* Each Sid pointer leads into its own buffer, so the comparison has to happen while both are
         in scope. */
      own = EqualSid(((TOKEN_USER*)a)->User.Sid, ((TOKEN_USER*)b)->User.Sid) ? 1 : 0;
    }
  }
  if (theirs) CloseHandle(theirs);
  if (mine) CloseHandle(mine);
  CloseHandle(process);
  return own;
}

int cdl_peer_is_own(int accepted_fd) {
  struct sockaddr_in peer, local;
  int pl = sizeof peer, ll = sizeof local;
  if (getpeername((SOCKET)accepted_fd, (struct sockaddr*)&peer, &pl) != 0) return 0;
  if (getsockname((SOCKET)accepted_fd, (struct sockaddr*)&local, &ll) != 0) return 0;
  DWORD size = 0;
  /* This call only learns the size needed. The extra 4096 bytes leave room for connections opened
     before the second call; if the table outgrows even that, the second call fails and the answer
     stays 0. */
  GetExtendedTcpTable(NULL, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  MIB_TCPTABLE_OWNER_PID* table = (MIB_TCPTABLE_OWNER_PID*)malloc(size + 4096);
  if (!table) return 0;
  size += 4096;
  int own = 0;
  if (GetExtendedTcpTable(table, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0) ==
      NO_ERROR) {
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID* row = &table->table[i];
      /* As in the /proc lookup, the client's row has the ends swapped. Addresses and ports here
         are already in network order, with the port in the low 16 bits, so they compare without
         conversion. */
      if (row->dwLocalAddr == peer.sin_addr.s_addr &&
          (u_short)row->dwLocalPort == peer.sin_port &&
          row->dwRemoteAddr == local.sin_addr.s_addr &&
          (u_short)row->dwRemotePort == local.sin_port) {
        own = cdlProcessIsOwnUser(row->dwOwningPid);
        break;
      }
    }
  }
  free(table);
  return own;
}
#endif
