/*
 * Reads single values out of a flat JSON request and writes JSON text into a growing buffer.
 * Reading goes through cdl_json_lookup, which walks the members from the left and stops at the
 * wanted key, so nothing after it is examined; the integer, path and gpu helpers put their own
 * rules on its answer. Writing goes through cdl_jw_append, the one place that grows the buffer. A
 * failure is kept in the writer and turns later appends into no-ops, so checking once at the end
 * is enough. A writer has to start zeroed.
 */
#include "cdl_asr_json.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* skip_ws(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return p;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static int read_hex4(const char* p, unsigned* out) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(p[i]);
    /* A NUL is no hex digit, so a text that ends early stops the loop before it reads further. */
    if (h < 0) return -1;
    v = (v << 4) | (unsigned)h;
  }
  *out = v;
  return 0;
}

static int put_byte(char* out, size_t size, size_t* n, unsigned char b) {
  if (*n + 1 >= size) return -1; /* room for the NUL too */
  out[(*n)++] = (char)b;
  return 0;
}

/* Encodes as UTF-8 in one to four bytes: U+00E9 becomes C3 A9. If the room runs out midway, the
   bytes already written stay and the caller gives up with -1. */
static int put_code_point(char* out, size_t size, size_t* n, unsigned cp) {
  unsigned char buf[4];
  int len;
  if (cp < 0x80) {
    buf[0] = (unsigned char)cp;
    len = 1;
  } else if (cp < 0x800) {
    buf[0] = (unsigned char)(0xC0 | (cp >> 6));
    buf[1] = (unsigned char)(0x80 | (cp & 0x3F));
    len = 2;
  } else if (cp < 0x10000) {
    buf[0] = (unsigned char)(0xE0 | (cp >> 12));
    buf[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = (unsigned char)(0x80 | (cp & 0x3F));
    len = 3;
  } else {
    buf[0] = (unsigned char)(0xF0 | (cp >> 18));
    buf[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = (unsigned char)(0x80 | (cp & 0x3F));
    len = 4;
  }
  for (int i = 0; i < len; ++i)
    if (put_byte(out, size, n, buf[i]) != 0) return -1;
  return 0;
}

/* *end is written only on success. It may be the caller's own cursor, because p is passed by
   value. */
int cdl_json_decode_string(const char* p, const char** end, char* out, size_t out_size) {
  size_t n = 0;
  if (out_size == 0) return -1;
  for (;;) {
    unsigned char c = (unsigned char)*p;
    if (c == '\0') return -1;
    if (c == '"') {
      out[n] = '\0';
      *end = p + 1;
      return 0;
    }
    if (c != '\\') {
      if (put_byte(out, out_size, &n, c) != 0) return -1;
      ++p;
      continue;
    }
    char e = p[1];
    /* Checked before the step of two, which would otherwise jump over the terminating NUL. */
    if (e == '\0') return -1;
    p += 2;
    unsigned char plain;
    switch (e) {
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        unsigned cp;
        if (read_hex4(p, &cp) != 0) return -1;
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && p[0] == '\\' && p[1] == 'u') {
          unsigned low;
          if (read_hex4(p + 2, &low) != 0) return -1;
          /* A high and a low half join into one character: D83D and DE00 give 10000 + F400 + 200 =
             1F600 in hex. If the second escape is no low half, p stays before it and the next
             round decodes it by itself. */
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
        }
        if (put_code_point(out, out_size, &n, cp) != 0) return -1;
        continue;
      }
      /* The quote, backslash and slash stand for themselves, and so does any other escaped
         character. */
      default:
        plain = (unsigned char)e;
        break;
    }
    if (put_byte(out, out_size, &n, plain) != 0) return -1;
  }
}

/* The first of several equal keys wins. Members before the wanted one have to be parsed to get
   past them, so a nested value, a key over 127 bytes or a string over 4095 there ends the search
   as not found. */
int cdl_json_lookup(const char* json, const char* key, char* out, size_t out_size) {
  if (json == NULL || key == NULL) return CDL_JSON_NOT_FOUND;
  const char* p = skip_ws(json);
  if (*p != '{') return CDL_JSON_NOT_FOUND;
  ++p;
  char name[128];
  char scratch[4096];
  for (;;) {
    p = skip_ws(p);
    if (*p != '"') return CDL_JSON_NOT_FOUND; /* "}" or a key that is no string */
    if (cdl_json_decode_string(p + 1, &p, name, sizeof name) != 0) return CDL_JSON_NOT_FOUND;
    p = skip_ws(p);
    if (*p != ':') return CDL_JSON_NOT_FOUND;
    p = skip_ws(p + 1);
    const int wanted = strcmp(name, key) == 0;
    if (*p == '"') {
      if (wanted) {
        const char* end;
        return cdl_json_decode_string(p + 1, &end, out, out_size) == 0 ? CDL_JSON_STRING
                                                                       : CDL_JSON_BAD;
      }
      if (cdl_json_decode_string(p + 1, &p, scratch, sizeof scratch) != 0)
        return CDL_JSON_NOT_FOUND;
    } else {
      const char* start = p;
      while (*p != '\0' && *p != '\n' && *p != ' ' && *p != ',' && *p != '}') ++p;
      size_t len = (size_t)(p - start);
      if (len == 0 || *start == '{' || *start == '[') return CDL_JSON_NOT_FOUND;
      if (wanted) {
        /* The NUL counts too: "false" needs six bytes. */
        if (len + 1 > out_size) return CDL_JSON_BAD;
        memcpy(out, start, len);
        out[len] = '\0';
        return CDL_JSON_BARE;
      }
    }
    p = skip_ws(p);
    if (*p != ',') return CDL_JSON_NOT_FOUND;
    ++p;
  }
}

/* A quoted number is refused, as only a bare value counts. "1.5" fails because strtoll stops at
   the point, and an out-of-range number fails through errno. */
int cdl_json_integer(const char* json, const char* key, int64_t* value) {
  char buf[64];
  if (cdl_json_lookup(json, key, buf, sizeof buf) != CDL_JSON_BARE) return 0;
  char* end = NULL;
  errno = 0;
  long long v = strtoll(buf, &end, 10);
  if (errno == ERANGE || end == buf || *end != '\0') return 0;
  *value = (int64_t)v;
  return 1;
}

int cdl_json_path(const char* json, const char* key, char* out, size_t out_size) {
  /* `out` may already hold the text when a later rule refuses it, so callers must go by the return
     value. */
  if (cdl_json_lookup(json, key, out, out_size) != CDL_JSON_STRING) return 0;
  if (out[0] == '\0' || strstr(out, "://") != NULL) return 0;
  if (out[0] == '/') return 1;
  const char c = out[0];
  const int letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  /* The tests run left to right, so a short string fails at its NUL before out[2] is read. "C:/a"
     passes, "C:a" does not. */
  return letter && out[1] == ':' && (out[2] == '\\' || out[2] == '/');
}

int cdl_json_gpu(const char* json) {
  char gpu[8];
  /* A missing key, a quoted "false" or a value too long for the buffer all leave the answer at 1. */
  return !(cdl_json_lookup(json, "gpu", gpu, sizeof gpu) == CDL_JSON_BARE &&
           strcmp(gpu, "false") == 0);
}

void cdl_jw_append(CdlJsonWriter* w, const char* bytes, size_t n) {
  if (w->failed) return;
  if (w->length + n + 1 > w->capacity) {
    size_t cap = w->capacity ? w->capacity : 1024;
    /* Doubles from 1024 until the text and its NUL fit: 3000 bytes lead to 4096. The test against
       SIZE_MAX / 2 keeps the doubling from wrapping round. */
    while (w->length + n + 1 > cap) {
      if (cap > SIZE_MAX / 2) {
        w->failed = 1;
        return;
      }
      cap *= 2;
    }
    /* Kept in a separate pointer, because a failed realloc leaves the old block allocated and
       w->text must still lead to it for the discard. */
    char* grown = (char*)realloc(w->text, cap);
    if (grown == NULL) {
      w->failed = 1;
      return;
    }
    w->text = grown;
    w->capacity = cap;
  }
  memcpy(w->text + w->length, bytes, n);
  w->length += n;
  w->text[w->length] = '\0';
}

void cdl_jw_raw(CdlJsonWriter* w, const char* text) { cdl_jw_append(w, text, strlen(text)); }

void cdl_jw_format(CdlJsonWriter* w, const char* format, ...) {
  char piece[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  if (n < 0) {
    w->failed = 1;
    return;
  }
  /* vsnprintf returns the length the full text would have had, so a longer piece is cut to the 511
     bytes really in the buffer. */
  cdl_jw_append(w, piece, (size_t)n < sizeof piece ? (size_t)n : sizeof piece - 1);
}

void cdl_jw_int(CdlJsonWriter* w, int64_t value) { cdl_jw_format(w, "%lld", (long long)value); }

/* Takes the length from the first byte and requires that many bytes from 80 to BF after it: C3 A9
   gives 2. A stray continuation byte, C0 or C1 gives 0. */
static size_t utf8_sequence(const unsigned char* s) {
  unsigned char c = s[0];
  size_t extra;
  if (c >= 0xC2 && c <= 0xDF)
    extra = 1;
  else if (c >= 0xE0 && c <= 0xEF)
    extra = 2;
  else if (c >= 0xF0 && c <= 0xF7)
    extra = 3;
  else
    return 0;
  for (size_t i = 1; i <= extra; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 0; /* the NUL ends a sequence too */
  return extra + 1;
}

/* The limit counts bytes read, not written, so escapes do not use it up. */
void cdl_jw_string(CdlJsonWriter* w, const char* text, size_t limit) {
  if (text == NULL) {
    cdl_jw_raw(w, "\"\"");
    return;
  }
  cdl_jw_raw(w, "\"");
  const unsigned char* s = (const unsigned char*)text;
  size_t used = 0;
  while (s[used] != '\0' && used < limit) {
    unsigned char c = s[used];
    if (c < 0x20) {
      cdl_jw_format(w, "\\u%04x", c);
      used += 1;
    } else if (c == '"' || c == '\\') {
      char esc[2] = {'\\', (char)c};
      cdl_jw_append(w, esc, 2);
      used += 1;
    } else if (c < 0x80) {
      cdl_jw_append(w, (const char*)&s[used], 1);
      used += 1;
    } else {
      size_t n = utf8_sequence(&s[used]);
      if (n == 0) {
        cdl_jw_append(w, "\xEF\xBF\xBD", 3);
        /* Only one byte is passed over, so a valid character right after a broken one is still
           found. */
        used += 1;
      } else {
        cdl_jw_append(w, (const char*)&s[used], n);
        used += n;
      }
    }
  }
  cdl_jw_raw(w, "\"");
}

/* Ownership moves to the caller and the writer is emptied, so a later discard frees nothing. A
   writer that never received any text also gives null. */
char* cdl_jw_finish(CdlJsonWriter* w) {
  if (w->failed || w->text == NULL) {
    cdl_jw_discard(w);
    return NULL;
  }
  char* text = w->text;
  w->text = NULL;
  w->length = w->capacity = 0;
  return text;
}

/* Clears `failed` as well, so that flag has to be read before this call. */
void cdl_jw_discard(CdlJsonWriter* w) {
  free(w->text);
  w->text = NULL;
  w->length = w->capacity = 0;
  w->failed = 0;
}
