/*
 * Loads the speech library once per process and wraps its C functions. load() resolves the
 * function table under a lock and keeps both table and library in a static slot; the first attempt
 * decides, whether it succeeds or fails. The other methods call through that table, turn returned
 * C strings into owned ones or JSON, and report failures as AsrException.
 */
#include "packages/speech_binding/asr_native.h"

#include <QCoreApplication>
#include <QLibrary>
#include <memory>
#include <mutex>

#include "packages/speech_binding/asr_types.h"

namespace cdl {
namespace {

struct AsrNativeSlot {
  std::mutex lock;
  bool tried = false;
  std::unique_ptr<QLibrary> library;
  std::unique_ptr<AsrNative> native;
};

AsrNativeSlot& asrNativeSlot() {
  static AsrNativeSlot slot;
  return slot;
}

// Returns null unless every symbol resolves and the library reports ABI version 1. The version is
// asked only when the table is complete, since the call would otherwise go through a null pointer.
std::unique_ptr<AsrNative> bindSpeechLibrary(QLibrary& library) {
  auto n = std::make_unique<AsrNative>();
  bool complete = true;
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(library.resolve(name));
    complete = complete && fn != nullptr;
  };
  bind(n->abiVersion, "cdl_asr_abi_version");
  bind(n->info, "cdl_asr_info");
  bind(n->modelOpen, "cdl_asr_model_open");
  bind(n->modelInfo, "cdl_asr_model_info");
  bind(n->modelClose, "cdl_asr_model_close");
  bind(n->jobCreate, "cdl_asr_job_create");
  bind(n->jobStart, "cdl_asr_job_start");
  bind(n->jobPoll, "cdl_asr_job_poll");
  bind(n->jobCancel, "cdl_asr_job_cancel");
  bind(n->jobJoin, "cdl_asr_job_join");
  bind(n->jobResult, "cdl_asr_job_result");
  bind(n->jobDestroy, "cdl_asr_job_destroy");
  bind(n->stringFree, "cdl_asr_string_free");
  if (!complete || n->abiVersion() != 1) return nullptr;
  return n;
}

}  // namespace

std::optional<QString> AsrNative::libraryPath() {
  static const std::optional<QString> path = []() -> std::optional<QString> {
    if (!qEnvironmentVariableIsSet("CDL_WHISPER_LIBRARY")) return std::nullopt;
    return qEnvironmentVariable("CDL_WHISPER_LIBRARY");
  }();
  return path;
}

QString AsrNative::defaultLibraryFile() {
  return QCoreApplication::applicationDirPath() + "/cinderlux_whisper.so";
}

const AsrNative& AsrNative::load(const std::optional<QString>& path) {
  AsrNativeSlot& slot = asrNativeSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  if (slot.native) return *slot.native;
  // A failed attempt is final: later calls throw without trying again, even with another path.
  if (slot.tried) throw AsrException(AsrErrorCode::unavailable);
  slot.tried = true;
  // An explicit path wins over the environment variable; if the chosen one is empty, the default
  // file beside the application is used.
  const std::optional<QString> chosen = path ? path : libraryPath();
  const QString file = chosen && !chosen->isEmpty() ? *chosen : defaultLibraryFile();
  auto library = std::make_unique<QLibrary>(file);
  if (!library->load()) throw AsrException(AsrErrorCode::unavailable);
  slot.native = bindSpeechLibrary(*library);
  if (!slot.native) {
    library->unload();
    throw AsrException(AsrErrorCode::unavailable);
  }
  // The table's function pointers lead into this library, so it must stay loaded as long as they
  // are used.
  slot.library = std::move(library);  // kept until exit
  return *slot.native;
}

std::optional<std::string> AsrNative::takeString(char* text) const {
  if (!text) return std::nullopt;
  // Frees the library's string with its own function after the copy is made, also when copying
  // throws.
  struct Release {
    const AsrNative* n;
    char* t;
    ~Release() { n->stringFree(t); }
  } release{this, text};
  return std::string(text);
}

nlohmann::json AsrNative::infoSync() const {
  const std::optional<std::string> text = takeString(info());
  if (!text) throw AsrException(AsrErrorCode::nativeFailure);
  nlohmann::json j = nlohmann::json::parse(*text);
  if (!j.is_object()) throw AsrException(AsrErrorCode::nativeFailure);
  return j;
}

// On success the caller owns the returned handle and has to close it with modelClose.
std::pair<void*, nlohmann::json> AsrNative::openModelSync(const QString& path) const {
  nlohmann::json request;
  request["path"] = path.toStdString();
  request["gpu"] = true;
  const std::string text = request.dump();
  void* handle = nullptr;
  const int32_t status = modelOpen(text.c_str(), &handle);
  if (status != 0) throw AsrException(asrErrorFromLibrary(status));
  nlohmann::json info = nlohmann::json::object();
  try {
    // A null info string is accepted and leaves an empty object.
    if (std::optional<std::string> infoText = takeString(modelInfo(handle))) {
      info = nlohmann::json::parse(*infoText);
    }
  } catch (const nlohmann::json::exception&) {
    // The caller never receives the handle on this path, so it is closed before throwing.
    modelClose(handle);
    throw AsrException(AsrErrorCode::nativeFailure);
  }
  return {handle, info};
}

}  // namespace cdl
