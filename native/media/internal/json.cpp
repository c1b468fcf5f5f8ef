/*
 * Reads single fields out of flat JSON requests and builds JSON texts for results. The reader
 * keeps no index: each lookup walks the object from its opening brace, unescaping keys and strings
 * as it goes, and stops at the first match or at anything it cannot step over. The writer funnels
 * every append through one growing buffer whose failure flag is sticky, so callers may chain
 * appends and check once at the end. Taking the text hands the buffer to the caller and leaves the
 * writer empty.
 */
#include "internal/json.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cdl_media {
namespace {

constexpr size_t kKeyCapacity = 128;
constexpr size_t kScratchCapacity = 4096;
constexpr size_t kStringLimit = 200;

const char* skip_space(const char* p) {
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  return p;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(const char* p, unsigned* value) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return false;
    v = v * 16 + unsigned(d);
  }
  *value = v;
  return true;
}

// Appends one byte to out when it still fits capacity - 1.
bool put(char* out, size_t capacity, size_t* length, char c) {
  if (*length + 1 >= capacity) return false;
  out[(*length)++] = c;
  return true;
}

// Encodes by range: U+20AC takes the three-byte branch and becomes E2 82 AC. A character that does
// not fit may leave its first bytes in out, so callers must discard out on false.
bool put_code_point(char* out, size_t capacity, size_t* length, unsigned cp) {
  char bytes[4];
  int n;
  if (cp < 0x80) {
    bytes[0] = char(cp);
    n = 1;
  } else if (cp < 0x800) {
    bytes[0] = char(0xC0 | (cp >> 6));
    bytes[1] = char(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    bytes[0] = char(0xE0 | (cp >> 12));
    bytes[1] = char(0x80 | ((cp >> 6) & 0x3F));
    bytes[2] = char(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    bytes[0] = char(0xF0 | (cp >> 18));
    bytes[1] = char(0x80 | ((cp >> 12) & 0x3F));
    bytes[2] = char(0x80 | ((cp >> 6) & 0x3F));
    bytes[3] = char(0x80 | (cp & 0x3F));
    n = 4;
  }
  for (int i = 0; i < n; ++i)
    if (!put(out, capacity, length, bytes[i])) return false;
  return true;
}

// Reads a string whose opening quote is at *p; on success *p is past the closing quote.
bool read_string(const char** p, char* out, size_t capacity) {
  const char* s = *p + 1;
  size_t length = 0;
  for (;;) {
    const char c = *s;
    if (c == '\0') return false;
    if (c == '"') break;
    if (c != '\\') {
      if (!put(out, capacity, &length, c)) return false;
      ++s;
      continue;
    }
    const char e = s[1];
    // A backslash as the last character has nothing to escape; stopping here keeps s from stepping
    // past the terminator.
    if (e == '\0') return false;
    s += 2;
    char plain = e;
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
        if (!read_hex4(s, &cp)) return false;
        s += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && s[0] == '\\' && s[1] == 'u') {
          unsigned low;
          if (!read_hex4(s + 2, &low)) return false;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            s += 6;
          }
        }
        if (!put_code_point(out, capacity, &length, cp)) return false;
        continue;
      }
      default:
        break;
    }
    if (!put(out, capacity, &length, plain)) return false;
  }
  // put() always leaves one byte free, so the terminator fits.
  out[length] = '\0';
  *p = s + 1;
  return true;
}

}  // namespace

FieldKind json_field(const char* text, const char* key, char* out, size_t capacity) {
  if (!text || !key || !out || capacity == 0) return FieldKind::absent;
  out[0] = '\0';
  const char* p = skip_space(text);
  if (*p != '{') return FieldKind::absent;
  ++p;
  char name[kKeyCapacity];
  // The scratch area is large: keep it off small thread stacks.
  static thread_local char scratch[kScratchCapacity];
  for (;;) {
    p = skip_space(p);
    if (*p != '"') return FieldKind::absent;  // "}" or anything but a key ends the search
    if (!read_string(&p, name, sizeof name)) return FieldKind::absent;
    p = skip_space(p);
    if (*p != ':') return FieldKind::absent;
    p = skip_space(p + 1);
    // The first field with the name wins, since a match returns at once; later duplicates are not
    // reached.
    const bool wanted = std::strcmp(name, key) == 0;
    if (*p == '"') {
      if (wanted) {
        if (!read_string(&p, out, capacity)) {
          // A failed read can leave an unterminated piece in out, so it is emptied again.
          out[0] = '\0';
          return FieldKind::absent;
        }
        return FieldKind::string;
      }
      // Skipped strings still go through the full reader, because an escaped quote or a comma
      // inside one must not be taken for its end.
      if (!read_string(&p, scratch, sizeof scratch)) return FieldKind::absent;
    } else {
      const char* end = p;
      while (*end && *end != '\n' && *end != ' ' && *end != ',' && *end != '}') ++end;
      const size_t length = size_t(end - p);
      // Nested values would need bracket matching to step over, so the search ends at them even
      // when they belong to another key.
      if (length == 0 || *p == '{' || *p == '[') return FieldKind::absent;
      if (wanted) {
        if (length >= capacity) return FieldKind::absent;
        std::memcpy(out, p, length);
        out[length] = '\0';
        return FieldKind::token;
      }
      p = end;
    }
    p = skip_space(p);
    if (*p != ',') return FieldKind::absent;
    ++p;
  }
}

bool json_string(const char* text, const char* key, char* out, size_t capacity) {
  if (json_field(text, key, out, capacity) == FieldKind::string) return true;
  // json_field may have copied a bare token into out; it is cleared so that callers see text only
  // on true.
  if (capacity) out[0] = '\0';
  return false;
}

int64_t json_int(const char* text, const char* key, int64_t fallback) {
  char token[64];
  if (json_field(text, key, token, sizeof token) != FieldKind::token) return fallback;
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(token, &end, 10);
  // The whole token must be digits: "250" gives 250, while "2.5" stops at the point and "true" at
  // its first letter, and both yield the fallback.
  if (errno == ERANGE || end == token || *end != '\0') return fallback;
  // strtoll skips leading space and takes a sign; a token never holds space, so this is whole.
  return value;
}

JsonOut::~JsonOut() { std::free(data_); }

bool JsonOut::reserve(size_t extra) {
  if (failed_) return false;
  // The extra byte is for the terminator. With 1000 bytes held and 100 to add, needed is 1101 and
  // the capacity goes from 1024 to 2048.
  const size_t needed = length_ + extra + 1;
  if (needed <= capacity_) return true;
  size_t capacity = capacity_ ? capacity_ : 1024;
  while (capacity < needed) capacity *= 2;
  char* grown = static_cast<char*>(std::realloc(data_, capacity));
  // realloc leaves the old block intact on failure, so data_ still owns it until take() or the
  // destructor frees it.
  if (!grown) {
    failed_ = true;
    return false;
  }
  data_ = grown;
  capacity_ = capacity;
  return true;
}

void JsonOut::raw(const char* text, size_t length) {
  if (!reserve(length)) return;
  std::memcpy(data_ + length_, text, length);
  length_ += length;
  data_[length_] = '\0';
}

void JsonOut::raw(const char* text) { raw(text, std::strlen(text)); }

void JsonOut::format(const char* fmt, ...) {
  char area[512];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(area, sizeof area, fmt, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length it wanted, not what it wrote: a result of 800 must be cut to the
  // 511 bytes present in area.
  raw(area, size_t(n) < sizeof area ? size_t(n) : sizeof area - 1);
}

void JsonOut::key(const char* name) {
  string(name);
  raw(":", 1);
}

namespace {

// Length of the well-formed UTF-8 sequence at s (with at most `left` bytes), or 0.
size_t utf8_sequence(const unsigned char* s, size_t left) {
  const unsigned char c = s[0];
  size_t n;
  unsigned cp;
  // C0, C1 and bytes from F5 up never start a valid sequence, and a stray continuation byte falls
  // to the last branch.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  // Overlong forms, surrogates and code points past U+10FFFF are not characters.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

void JsonOut::string(const char* text) {
  raw("\"", 1);
  if (text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    const size_t total = std::strlen(text);
    size_t used = 0;
    while (used < total) {
      const unsigned char c = s[used];
      if (c < 0x80) {
        // The limit counts bytes of the source, not of the output: 200 control bytes pass and grow
        // to 1200 characters.
        if (used + 1 > kStringLimit) break;
        if (c < 0x20) {
          format("\\u%04x", c);
        } else if (c == '"' || c == '\\') {
          const char escaped[2] = {'\\', char(c)};
          raw(escaped, 2);
        } else {
          raw(reinterpret_cast<const char*>(s + used), 1);
        }
        ++used;
        continue;
      }
      const size_t n = utf8_sequence(s + used, total - used);
      if (n == 0) {
        if (used + 1 > kStringLimit) break;
        raw("\xEF\xBF\xBD", 3);
        // Only the one bad byte is consumed, so a valid character right after it is still
        // recognised.
        ++used;
        continue;
      }
      // Never split a character: the whole sequence must lie within the limit.
      if (used + n > kStringLimit) break;
      raw(reinterpret_cast<const char*>(s + used), n);
      used += n;
    }
  }
  raw("\"", 1);
}

char* JsonOut::take() {
  if (failed_) {
    std::free(data_);
    data_ = nullptr;
    length_ = capacity_ = 0;
    return nullptr;
  }
  // A failed reserve sets failed_, so this second call ends in the branch above.
  if (!reserve(0)) return take();
  char* text = data_;
  // Ownership moves to the caller; without this reset the destructor would free the returned text.
  data_ = nullptr;
  length_ = capacity_ = 0;
  return text;
}

}  // namespace cdl_media
