/* The start request: {"outbound": <VLESS outbound>, "targetPort": n}, keys matched without regard
 * to case. Everything this build cannot carry is refused here, before any socket exists. */
#include <cjson/cJSON.h>
#include <ctype.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "remote_internal.h"

/* A missing or non-object parent gives NULL, and the cJSON type checks are false for NULL. Lookups
   can therefore be chained without checks between them: a request with no "outbound" simply fails
   the test of "type" in cdlOutbound. */
static const cJSON* cdlMember(const cJSON* object, const char* key) {
  return cJSON_IsObject(object) ? cJSON_GetObjectItem(object, key) : NULL; /* case-insensitive */
}

/* false when absent; -1 when present but not a boolean. */
static int cdlFlag(const cJSON* object, const char* key) {
  const cJSON* v = cdlMember(object, key);
  if (!v || cJSON_IsNull(v)) return 0;
  /* The third value lets callers refuse a malformed flag whichever way they lean. "enabled" must
     equal 1 and "insecure" must equal 0, so a text such as "true" fails both tests. */
  if (!cJSON_IsBool(v)) return -1;
  return cJSON_IsTrue(v) ? 1 : 0;
}

static int cdlPort(const cJSON* v, uint16_t* out) {
  if (!cJSON_IsNumber(v)) return -1;
  const double d = v->valuedouble;
  /* The checks run on the double, before the conversion, so 70000 is refused and not wrapped to
     4464, and 1.5 is not cut to 1. *out is written only on success. */
  if (d != floor(d) || d < 1 || d > 65535) return -1;
  *out = (uint16_t)d;
  return 0;
}

/* A header-safe text: printable, no CR or LF. */
static int cdlCleanText(const char* s, size_t max) {
  const size_t n = strlen(s);
  if (n > max) return 0;
  for (size_t i = 0; i < n; ++i) {
    /* Read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass. As negative signed
       values they would fall under the 0x20 test. */
    const unsigned char c = (unsigned char)s[i];
    if (c < 0x20 || c == 0x7f) return 0;
  }
  return 1;
}

static int cdlHostName(const char* s) {
  /* The bound leaves one byte of CDL_NAME_MAX for the terminator. An empty name is refused, while
     a colon is allowed, so an IPv6 literal can pass. */
  if (!*s || !cdlCleanText(s, CDL_NAME_MAX - 1)) return 0;
  for (const char* p = s; *p; ++p) {
    if (*p == ' ' || *p == '/' || *p == '@') return 0;
  }
  return 1;
}

static int cdlHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = (char)tolower((unsigned char)c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

/* The canonical 8-4-4-4-12 form, or 32 hex digits. */
static int cdlParseUuid(const char* s, unsigned char out[16]) {
  const size_t n = strlen(s);
  if (n != 36 && n != 32) return -1;
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    /* In the long form the four dashes are required at exactly these places. The groups between
       them have even lengths, so the pairs read below do not straddle a dash or reach the
       terminator. 36 - 4 leaves 32 digits, which make 16 bytes. */
    if (n == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (s[i] != '-') return -1;
      ++i;
      continue;
    }
    const int hi = cdlHexValue(s[i]), lo = cdlHexValue(s[i + 1]);
    if (hi < 0 || lo < 0 || k >= 16) return -1;
    /* The first digit is the high half: "c3" gives 12 << 4 | 3 = 195. */
    out[k++] = (unsigned char)(hi << 4 | lo);
    i += 2;
  }
  return k == 16 ? 0 : -1;
}

static int cdlTlsVersion(const cJSON* v, int* out) {
  /* An absent version leaves *out untouched, at the 0 that cdl_outbound_parse set beforehand. */
  if (!v || cJSON_IsNull(v)) return 0;
  if (!cJSON_IsString(v)) return -1;
  static const struct {
    const char* name;
    int version;
  } versions[] = {{"1.0", TLS1_VERSION}, {"1.1", TLS1_1_VERSION},
                  {"1.2", TLS1_2_VERSION}, {"1.3", TLS1_3_VERSION}};
  for (size_t i = 0; i < sizeof versions / sizeof versions[0]; ++i) {
    if (strcmp(v->valuestring, versions[i].name) == 0) {
      *out = versions[i].version;
      return 0;
    }
  }
  return -1;
}

/* A PEM text, or its lines as an array of texts. */
static char* cdlCertificateText(const cJSON* v) {
  if (cJSON_IsString(v)) return strdup(v->valuestring);
  if (!cJSON_IsArray(v)) return NULL;
  /* Starts at 1 for the terminator, and each line adds its newline: "ab" and "c" need 1 + 3 + 2 =
     6 bytes. This first pass also checks the types, so the copying pass can rely on them. The
     caller owns the result; NULL stands for a wrong type or a failed allocation. */
  size_t total = 1;
  const cJSON* line;
  cJSON_ArrayForEach(line, v) {
    if (!cJSON_IsString(line)) return NULL;
    total += strlen(line->valuestring) + 1;
  }
  char* text = malloc(total);
  if (!text) return NULL;
  text[0] = '\0';
  size_t at = 0;
  cJSON_ArrayForEach(line, v) {
    const size_t n = strlen(line->valuestring);
    memcpy(text + at, line->valuestring, n);
    at += n;
    text[at++] = '\n';
  }
  text[at] = '\0';
  return text;
}

/* Builds the list in the form TLS sends it, each name preceded by one length byte: "h2" and
   "http/1.1" take 3 + 9 = 12 bytes. An empty name, one over 255 bytes or a list larger than the
   buffer is refused, not cut short. */
static int cdlAlpn(const cJSON* v, struct cdl_outbound* out) {
  out->alpn_len = 0;
  if (!v || cJSON_IsNull(v)) return 0;
  const cJSON* item;
  if (cJSON_IsString(v)) {
    const size_t n = strlen(v->valuestring);
    if (n == 0 || n > 255 || n + 1 > sizeof out->alpn) return -1;
    out->alpn[0] = (unsigned char)n;
    memcpy(out->alpn + 1, v->valuestring, n);
    out->alpn_len = n + 1;
    return 0;
  }
  if (!cJSON_IsArray(v)) return -1;
  cJSON_ArrayForEach(item, v) {
    if (!cJSON_IsString(item)) return -1;
    const size_t n = strlen(item->valuestring);
    if (n == 0 || n > 255 || out->alpn_len + n + 1 > sizeof out->alpn) return -1;
    out->alpn[out->alpn_len] = (unsigned char)n;
    memcpy(out->alpn + out->alpn_len + 1, item->valuestring, n);
    out->alpn_len += n + 1;
  }
  return 0;
}

/* Appends "Name: value\r\n"; -1 for a name or value that could split the request. */
static int cdlAddHeader(char** block, size_t* len, const char* name, const char* value) {
  if (!*name || !cdlCleanText(name, 256) || strchr(name, ':') || strchr(name, ' ')) return -1;
  if (!cdlCleanText(value, 8192)) return -1;
  /* The 4 are the colon, the space, CR and LF: "Host" with "a.b" adds 4 + 3 + 4 = 11 bytes. The
     terminator is allocated on top but not counted in *len, so the next header overwrites it. */
  const size_t add = strlen(name) + strlen(value) + 4;
  if (*len + add > 65536) return -1;
  char* grown = realloc(*block, *len + add + 1);
  /* A failed realloc leaves the old block in place. It is still held by the outbound, and
     cdl_outbound_free releases it. */
  if (!grown) return -1;
  *block = grown;
  *len += (size_t)snprintf(grown + *len, add + 1, "%s: %s\r\n", name, value);
  return 0;
}

static int cdlWebSocket(const cJSON* transport, struct cdl_outbound* out) {
  const cJSON* path = cdlMember(transport, "path");
  if (path && !cJSON_IsNull(path) && !cJSON_IsString(path)) return -1;
  const char* p = cJSON_IsString(path) && *path->valuestring ? path->valuestring : "/";
  if (!cdlCleanText(p, 4096) || strchr(p, ' ')) return -1;
  /* Two extra bytes, one for a leading slash that may have to be added and one for the terminator:
     "ws" becomes "/ws" in 4 bytes. */
  out->ws_path = malloc(strlen(p) + 2);
  if (!out->ws_path) return -1;
  snprintf(out->ws_path, strlen(p) + 2, "%s%s", p[0] == '/' ? "" : "/", p);
  size_t len = 0;
  int host_given = 0;
  const cJSON* headers = cdlMember(transport, "headers");
  if (headers && !cJSON_IsNull(headers)) {
    if (!cJSON_IsObject(headers)) return -1;
    const cJSON* h;
    cJSON_ArrayForEach(h, headers) {
      const char* value = NULL;
      if (cJSON_IsString(h)) {
        value = h->valuestring;
      } else if (cJSON_IsArray(h) && cJSON_GetArraySize(h) > 0 &&
                 cJSON_IsString(cJSON_GetArrayItem(h, 0))) {
        /* Of a list of values the first one is sent and the others are ignored. */
        value = cJSON_GetArrayItem(h, 0)->valuestring;
      } else {
        return -1;
      }
      /* the handshake's own headers are written by the dialer */
      static const char* const reserved[] = {"upgrade", "connection", "sec-websocket-key",
                                             "sec-websocket-version", "content-length"};
      for (size_t i = 0; i < sizeof reserved / sizeof reserved[0]; ++i) {
        if (strcasecmp(h->string, reserved[i]) == 0) return -1;
      }
      if (strcasecmp(h->string, "host") == 0) host_given = 1;
      if (cdlAddHeader(&out->ws_headers, &len, h->string, value) != 0) return -1;
    }
  }
  /* Falls back on server_name, so cdlOutbound must have filled that in before it calls this
     function. */
  if (!host_given && cdlAddHeader(&out->ws_headers, &len, "Host", out->server_name) != 0)
    return -1;
  out->websocket = 1;
  return 0;
}

static int cdlOutbound(const cJSON* ob, struct cdl_outbound* out) {
  const cJSON* type = cdlMember(ob, "type");
  if (!cJSON_IsString(type) || strcmp(type->valuestring, "vless") != 0) return -1;
  const cJSON* tls = cdlMember(ob, "tls");
  if (!cJSON_IsObject(tls)) return -1;
  if (cdlFlag(tls, "enabled") != 1 || cdlFlag(tls, "insecure") != 0) return -1;
  /* REALITY and VLESS flows have no implementation in this build. */
  const cJSON* reality = cdlMember(tls, "reality");
  if (reality && !cJSON_IsNull(reality) &&
      (!cJSON_IsObject(reality) || cdlFlag(reality, "enabled") != 0))
    return -1;
  const cJSON* flow = cdlMember(ob, "flow");
  /* An empty flow is the same as none; a text with content is refused. */
  if (flow && !cJSON_IsNull(flow) && (!cJSON_IsString(flow) || *flow->valuestring)) return -1;

  const cJSON* server = cdlMember(ob, "server");
  if (!cJSON_IsString(server) || !cdlHostName(server->valuestring)) return -1;
  snprintf(out->server, sizeof out->server, "%s", server->valuestring);
  if (cdlPort(cdlMember(ob, "server_port"), &out->server_port) != 0) return -1;
  const cJSON* uuid = cdlMember(ob, "uuid");
  if (!cJSON_IsString(uuid) || cdlParseUuid(uuid->valuestring, out->uuid) != 0) return -1;

  const cJSON* name = cdlMember(tls, "server_name");
  if (name && !cJSON_IsNull(name) && !cJSON_IsString(name)) return -1;
  /* Without a server_name the certificate name is the server itself, which has already passed
     cdlHostName. */
  const char* peer = cJSON_IsString(name) && *name->valuestring ? name->valuestring : out->server;
  if (!cdlHostName(peer)) return -1;
  snprintf(out->server_name, sizeof out->server_name, "%s", peer);
  if (cdlAlpn(cdlMember(tls, "alpn"), out) != 0) return -1;
  if (cdlTlsVersion(cdlMember(tls, "min_version"), &out->min_version) != 0) return -1;
  if (cdlTlsVersion(cdlMember(tls, "max_version"), &out->max_version) != 0) return -1;
  const cJSON* certificate = cdlMember(tls, "certificate");
  if (certificate && !cJSON_IsNull(certificate)) {
    /* Only the JSON form is checked here, not the PEM: a text such as "junk" gets through this
       step. */
    out->certificate = cdlCertificateText(certificate);
    if (!out->certificate) return -1;
  }
  /* "utls" is accepted: the client hello stays OpenSSL's own. */

  const cJSON* transport = cdlMember(ob, "transport");
  if (transport && !cJSON_IsNull(transport)) {
    const cJSON* kind = cdlMember(transport, "type");
    if (!cJSON_IsObject(transport) || !cJSON_IsString(kind) ||
        strcmp(kind->valuestring, "ws") != 0)
      return -1;
    if (cdlWebSocket(transport, out) != 0) return -1;
  }
  return 0;
}

int cdl_outbound_parse(const char* request, struct cdl_outbound* out) {
  /* Cleared before anything can fail, so that cdl_outbound_free meets either null or owned
     pointers however far the parsing got. */
  memset(out, 0, sizeof *out);
  if (!request) return -1;
  cJSON* root = cJSON_Parse(request);
  int rc = -1;
  if (cJSON_IsObject(root) && cdlPort(cdlMember(root, "targetPort"), &out->target_port) == 0)
    rc = cdlOutbound(cdlMember(root, "outbound"), out);
  /* Everything kept in *out is a copy, so the tree can go. It may be NULL after malformed JSON,
     which cJSON_Delete accepts. */
  cJSON_Delete(root);
  /* After a failure the caller has nothing to release. After success the texts belong to *out, and
     the caller frees them with cdl_outbound_free. */
  if (rc != 0) cdl_outbound_free(out);
  return rc;
}

void cdl_outbound_free(struct cdl_outbound* out) {
  free(out->certificate);
  free(out->ws_path);
  free(out->ws_headers);
  /* With the pointers reset, a second call does no harm. */
  out->certificate = out->ws_path = out->ws_headers = NULL;
  /* The uuid is the credential the relay checks. OPENSSL_cleanse is used because a compiler may
     drop a plain memset on memory that is not read again. */
  OPENSSL_cleanse(out->uuid, sizeof out->uuid);
}
