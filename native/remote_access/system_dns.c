/* Relay node names are looked up through the operating system's resolver. */
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "remote_internal.h"

struct addrinfo* cdl_resolve(const char* host, uint16_t port) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  char service[8];
  snprintf(service, sizeof service, "%u", (unsigned)port);
  struct addrinfo* result = NULL;
  if (getaddrinfo(host, service, &hints, &result) != 0) return NULL;
  return result;
}
