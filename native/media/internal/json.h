// Request field reader and JSON text writer of the media library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cdl_media {

enum class FieldKind { absent, string, token };

// Looks `key` up in the flat object `text`, scanning from the start every time. A string value
// is unescaped into `out` (it must fit in capacity - 1 bytes), a bare value copied as it stands.
// Fields after a nested object or array, and anything malformed before the key, are not found.
FieldKind json_field(const char* text, const char* key, char* out, size_t capacity);
// A string field that fits `capacity`; false (out emptied) when absent, too long or not a string.
bool json_string(const char* text, const char* key, char* out, size_t capacity);
// A bare base-10 integer field; `fallback` when absent, a string, not wholly numeric or out of
// range.
int64_t json_int(const char* text, const char* key, int64_t fallback);

// A growable text buffer: doubling from 1024 bytes, always NUL-terminated. After a failed
// allocation every append is ignored and take() releases the text and gives null.
class JsonOut {
 public:
  JsonOut() = default;
  ~JsonOut();
  JsonOut(const JsonOut&) = delete;
  JsonOut& operator=(const JsonOut&) = delete;

  void raw(const char* text);
  void raw(const char* text, size_t length);
  // Formatted through a 512-byte area: at most 511 characters of one piece.
  void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // A JSON string of at most the first 200 bytes of `text`, cut at a character boundary; control
  // bytes as \u00xx, malformed UTF-8 bytes as U+FFFD; null is written as "".
  void string(const char* text);
  void key(const char* name);  // "name":
  void boolean(bool value) { raw(value ? "true" : "false"); }

  bool failed() const { return failed_; }
  size_t size() const { return length_; }
  const char* text() const { return data_ ? data_ : ""; }
  // The text, allocated with malloc (released by cdl_media_string_free), or null when it failed.
  char* take();

 private:
  bool reserve(size_t extra);
  char* data_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

}  // namespace cdl_media
