#pragma once

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/util/json.h"

class QLibrary;

namespace cdl {

// The media library's poll event: the library's own 32-byte layout.
struct MediaNativeEvent {
  int32_t state = 0;
  int32_t error = 0;
  int64_t processed = 0;  // microseconds
  int64_t total = 0;      // microseconds; 0 or less: none
  uint64_t seq = 0;
};
static_assert(sizeof(MediaNativeEvent) == 32);

// The media library's ten functions, looked up by name.
struct MediaNative {
  uint32_t (*abiVersion)() = nullptr;
  char* (*capabilities)() = nullptr;
  int32_t (*probe)(const char*, char**) = nullptr;
  void (*stringFree)(char*) = nullptr;
  int32_t (*jobCreate)(const char*, void**) = nullptr;
  int32_t (*jobStart)(void*) = nullptr;
  int32_t (*jobPoll)(void*, MediaNativeEvent*) = nullptr;
  int32_t (*jobCancel)(void*) = nullptr;
  int32_t (*jobJoin)(void*) = nullptr;
  void (*jobDestroy)(void*) = nullptr;

  // CDL_FFMPEG_LIBRARY, read once; none when the variable is unset.
  static std::optional<QString> libraryPath();
  // The library beside the program, by absolute path: never found through the system's search.
  static QString defaultLibraryFile();
  // The file a load opens: the path when given and not empty, else the default file.
  static QString libraryFileFor(const std::optional<QString>& path);

  // The binding of this thread for that file (default: libraryPath()). A failure (the file does
  // not open, a function is missing, the interface version is not 1) throws
  // MediaException(unavailable), now and on every later load of the same file on this thread.
  static const MediaNative& load(const std::optional<QString>& path = libraryPath());

  // A library text as a string, freed in every case; none for null.
  std::optional<std::string> takeString(char* text) const;
  // Blocking probe: the decoded probe object, or MediaException with the mapped code.
  Json probeSync(const QString& input, int timeoutMs) const;
  // Blocking capability query: the decoded object, or MediaException(nativeFailure).
  Json capabilitiesSync() const;
};

// A binding opened for one worker only, released when it goes: workers share nothing with the
// thread that started them.
class MediaNativeLease {
 public:
  explicit MediaNativeLease(const std::optional<QString>& path);
  ~MediaNativeLease();
  MediaNativeLease(const MediaNativeLease&) = delete;
  MediaNativeLease& operator=(const MediaNativeLease&) = delete;
  const MediaNative& native() const { return *native_; }

 private:
  std::unique_ptr<QLibrary> library_;
  std::unique_ptr<MediaNative> native_;
};

}  // namespace cdl
