/*
 * Opens the media library at run time, binds its C functions and wraps the blocking calls that
 * return JSON text. A binding comes either from load(), which caches one per thread and file, or
 * from a MediaNativeLease, which opens its own and skips that cache. Both go through
 * openMediaLibrary, so they accept and refuse the same files. Text handed out by the library
 * passes through takeString, which gives it back to the library's own free function.
 */
#include "packages/media_binding/media_native.h"

#include <QCoreApplication>
#include <QLibrary>
#include <map>

#include "packages/media_binding/media_errors.h"

namespace cdl {
namespace {

// With native null and failed false the file has not been tried yet; load() moves the entry to one
// of the two final states.
struct MediaNativeEntry {
  std::unique_ptr<QLibrary> library;
  std::unique_ptr<MediaNative> native;
  bool failed = false;
};

std::unique_ptr<MediaNative> bindMediaLibrary(QLibrary& library) {
  auto n = std::make_unique<MediaNative>();
  bool complete = true;
  // The cast type is taken from the field itself, so a signature is written only in MediaNative.
  // One missing name leaves complete false for good.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(library.resolve(name));
    complete = complete && fn != nullptr;
  };
  bind(n->abiVersion, "cdl_media_abi_version");
  bind(n->capabilities, "cdl_media_capabilities");
  bind(n->probe, "cdl_media_probe");
  bind(n->stringFree, "cdl_media_string_free");
  bind(n->jobCreate, "cdl_media_job_create");
  bind(n->jobStart, "cdl_media_job_start");
  bind(n->jobPoll, "cdl_media_job_poll");
  bind(n->jobCancel, "cdl_media_job_cancel");
  bind(n->jobJoin, "cdl_media_job_join");
  bind(n->jobDestroy, "cdl_media_job_destroy");
  // The order matters: abiVersion may be null when complete is false, and the short circuit keeps
  // it from being called then.
  if (!complete || n->abiVersion() != 1) return nullptr;
  return n;
}

// Opens and binds the file; null when any step fails (the library is then let go).
std::unique_ptr<MediaNative> openMediaLibrary(const QString& file,
                                              std::unique_ptr<QLibrary>& library) {
  library = std::make_unique<QLibrary>(file);
  if (!library->load()) return nullptr;
  std::unique_ptr<MediaNative> native = bindMediaLibrary(*library);
  // Destroying a QLibrary does not unload the file, so a refused library is unloaded explicitly.
  if (!native) library->unload();
  return native;
}

}  // namespace

std::optional<QString> MediaNative::libraryPath() {
  // The static is filled on the first call, so later changes to the environment have no effect. A
  // variable set to nothing yields an empty path, which libraryFileFor turns into the default
  // file.
  static const std::optional<QString> path = []() -> std::optional<QString> {
    if (!qEnvironmentVariableIsSet("CDL_FFMPEG_LIBRARY")) return std::nullopt;
    return qEnvironmentVariable("CDL_FFMPEG_LIBRARY");
  }();
  return path;
}

QString MediaNative::defaultLibraryFile() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/cinderlux_ffmpeg.so");
}

QString MediaNative::libraryFileFor(const std::optional<QString>& path) {
  return path && !path->isEmpty() ? *path : defaultLibraryFile();
}

const MediaNative& MediaNative::load(const std::optional<QString>& path) {
  // One binding per thread and file; a failure is remembered until the thread ends.
  thread_local std::map<QString, MediaNativeEntry> entries;
  const QString file = libraryFileFor(path);
  // The key is the resolved file, so no path, an empty path and the default path share one entry.
  // Map nodes do not move, so returned references hold until the thread ends, and must not be used
  // after that.
  MediaNativeEntry& entry = entries[file];
  if (entry.native) return *entry.native;
  if (entry.failed) throw MediaException(MediaErrorCode::unavailable);
  entry.native = openMediaLibrary(file, entry.library);
  if (!entry.native) {
    entry.failed = true;
    entry.library.reset();
    throw MediaException(MediaErrorCode::unavailable);
  }
  return *entry.native;
}

std::optional<std::string> MediaNative::takeString(char* text) const {
  if (!text) return std::nullopt;
  // The destructor runs after the returned string has been built, and also when building it
  // throws.
  struct Release {
    const MediaNative* n;
    char* t;
    ~Release() { n->stringFree(t); }
  } release{this, text};
  return std::string(text);
}

Json MediaNative::probeSync(const QString& input, int timeoutMs) const {
  Json request = Json::object();
  request["input"] = input.toStdString();
  request["timeout_ms"] = timeoutMs;
  const std::string text = request.dump();
  char* out = nullptr;
  const int32_t status = probe(text.c_str(), &out);
  // A non-zero status decides the error before out is looked at; zero with null text or a
  // non-object still ends as nativeFailure.
  if (status != 0) throw MediaException(mediaErrorFromNative(status));
  const std::optional<std::string> json = takeString(out);
  if (!json) throw MediaException(MediaErrorCode::nativeFailure);
  Json parsed = parseJson(json->data(), json->data() + json->size());
  if (!parsed.is_object()) throw MediaException(MediaErrorCode::nativeFailure);
  return parsed;
}

Json MediaNative::capabilitiesSync() const {
  const std::optional<std::string> json = takeString(capabilities());
  if (!json) throw MediaException(MediaErrorCode::nativeFailure);
  std::optional<Json> parsed = tryParseJson(json->data(), json->data() + json->size());
  if (!parsed || !parsed->is_object()) throw MediaException(MediaErrorCode::nativeFailure);
  return *parsed;
}

// Nothing is remembered about a failure here, so a new lease for the same file tries to open it
// again.
MediaNativeLease::MediaNativeLease(const std::optional<QString>& path) {
  native_ = openMediaLibrary(MediaNative::libraryFileFor(path), library_);
  if (!native_) {
    library_.reset();
    throw MediaException(MediaErrorCode::unavailable);
  }
}

// The library stays mapped: the thread that started the worker holds it, and an unload here
// could take it from under that thread.
MediaNativeLease::~MediaNativeLease() = default;

}  // namespace cdl
