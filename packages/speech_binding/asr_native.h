#pragma once

#include <QString>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace cdl {

// The speech library's poll event: the same 32-byte layout as the library's.
struct AsrNativeEvent {
  int32_t state = 0;
  int32_t error = 0;
  int64_t processedMs = 0;
  int64_t totalMs = 0;
  uint64_t seq = 0;
};
static_assert(sizeof(AsrNativeEvent) == 32);

// The speech library's thirteen functions, bound once per process.
struct AsrNative {
  uint32_t (*abiVersion)() = nullptr;
  char* (*info)() = nullptr;
  int32_t (*modelOpen)(const char*, void**) = nullptr;
  char* (*modelInfo)(void*) = nullptr;
  void (*modelClose)(void*) = nullptr;
  int32_t (*jobCreate)(void*, const char*, void**) = nullptr;
  int32_t (*jobStart)(void*) = nullptr;
  int32_t (*jobPoll)(void*, AsrNativeEvent*) = nullptr;
  int32_t (*jobCancel)(void*) = nullptr;
  int32_t (*jobJoin)(void*) = nullptr;
  int32_t (*jobResult)(void*, char**) = nullptr;
  void (*jobDestroy)(void*) = nullptr;
  void (*stringFree)(char*) = nullptr;

  // The loaded library; loads it on first use from path, else libraryPath(), else the default
  // file. A failure (missing file, missing function, interface version other than 1) throws
  // AsrException(unavailable), now and on every later call.
  static const AsrNative& load(const std::optional<QString>& path);
  // CDL_WHISPER_LIBRARY, read once; none when the variable is not set.
  static std::optional<QString> libraryPath();
  // The library beside the program, by absolute path (never through the system's search).
  static QString defaultLibraryFile();

  // The text at a library string, which is freed in every case; none for null.
  std::optional<std::string> takeString(char* text) const;
  // The engine information object; AsrException(nativeFailure) for a null text, and a JSON error
  // for a bad one.
  nlohmann::json infoSync() const;
  // Opens a model: its handle and its information object (empty when the library gives none).
  std::pair<void*, nlohmann::json> openModelSync(const QString& path) const;
};

}  // namespace cdl
