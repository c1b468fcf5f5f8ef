/*
 * Loads the tunnel library at run time and passes start and stop calls to its C functions. A
 * process-wide slot holds the base name, the loaded library and its binding; instance() fills it
 * on the first success and returns the same binding until setLibraryBaseName() sets it aside.
 * start() serialises the request into memory the library allocated and turns a result below 1 into
 * an exception. The slot's mutex covers binding only, so start() and stop() run without it.
 */
#include "data/remote_access/remote_native.h"

#include <QCoreApplication>
#include <QLibrary>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/capabilities/plugin_exception.h"
#include "data/remote_access/remote_native_texts.h"

namespace cdl {
namespace {

constexpr int kRemoteLibraryBufferMax = 1048576;

struct RemoteNativeSlot {
  std::mutex lock;
  QString base;
  std::unique_ptr<QLibrary> library;  // kept until exit once bound
  std::unique_ptr<RemoteNative> native;
  // Bindings a test's new base replaced: cores they started still stop through them.
  std::vector<std::pair<std::unique_ptr<QLibrary>, std::unique_ptr<RemoteNative>>> replaced;
};

RemoteNativeSlot& remoteNativeSlot() {
  static RemoteNativeSlot slot;
  return slot;
}

// Beside the program first (where the application ships it), then the system's search.
QStringList remoteLibraryCandidates(const QString& base) {
  // A base that was set is the sole candidate, so the search never falls back to an installed
  // library.
  if (!base.isEmpty()) return {base};
  const QString name = QStringLiteral("cinderlux_remote");
  return {QCoreApplication::applicationDirPath() + QLatin1Char('/') + name, name};
}

}  // namespace

void RemoteNative::setLibraryBaseName(const QString& base) {
  RemoteNativeSlot& slot = remoteNativeSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  slot.base = base;
  // Moved, not destroyed: references handed out by instance() point at the heap object, whose
  // address survives the move. The emptied slot makes the next instance() bind again.
  if (slot.native) slot.replaced.emplace_back(std::move(slot.library), std::move(slot.native));
}

const RemoteNative& RemoteNative::instance() {
  RemoteNativeSlot& slot = remoteNativeSlot();
  std::lock_guard<std::mutex> guard(slot.lock);
  if (slot.native) return *slot.native;
  for (const QString& candidate : remoteLibraryCandidates(slot.base)) {
    auto library = std::make_unique<QLibrary>(candidate);
    if (!library->load()) continue;
    auto native = std::make_unique<RemoteNative>();
    native->start_ = reinterpret_cast<int (*)(char*)>(library->resolve("cdl_remote_start"));
    native->stop_ = reinterpret_cast<void (*)(int)>(library->resolve("cdl_remote_stop"));
    native->alloc_ = reinterpret_cast<void* (*)(int)>(library->resolve("cdl_remote_alloc"));
    native->free_ = reinterpret_cast<void (*)(void*)>(library->resolve("cdl_remote_free"));
    // Checked once here, which is why start() and stop() call the pointers without testing them.
    if (!native->start_ || !native->stop_ || !native->alloc_ || !native->free_) {
      library->unload();
      break;  // an incomplete library is not passed over for another one
    }
    slot.library = std::move(library);
    slot.native = std::move(native);
    return *slot.native;
  }
  throw PluginException(ErrorCode::remoteCoreUnavailable,
                        remoteNativeText(RemoteNativeText::CoreUnavailable));
}

int RemoteNative::start(const OrderedJson& outbound, int targetPort) const {
  std::string text;
  try {
    text = OrderedJson{{"outbound", outbound}, {"targetPort", targetPort}}.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be handed over.
    throw PluginException(ErrorCode::remoteConnectionFailed,
                          remoteNativeText(RemoteNativeText::CoreStartFailed));
  }
  // The terminating zero counts too: a text of 1048575 bytes just fits, one of 1048576 is refused.
  // The bound also keeps the int cast below in range.
  if (text.size() >= static_cast<size_t>(kRemoteLibraryBufferMax)) {
    throw PluginException(ErrorCode::quotaExceeded,
                          remoteNativeText(RemoteNativeText::ConfigurationTooLarge));
  }
  // The memory comes from the library's own allocator and goes back through its free_, so the two
  // sides never mix heaps.
  char* buffer = static_cast<char*>(alloc_(static_cast<int>(text.size() + 1)));
  if (!buffer) {
    throw PluginException(ErrorCode::quotaExceeded,
                          remoteNativeText(RemoteNativeText::ConfigurationTooLarge));
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  const int port = start_(buffer);
  // The request holds the relay credential: wiped before it goes back to the library.
  std::memset(buffer, 0, text.size());
  free_(buffer);
  // The serialised text on this side holds the same credential as the buffer.
  std::fill(text.begin(), text.end(), '\0');
  if (port < 1) {
    throw PluginException(ErrorCode::remoteConnectionFailed,
                          remoteNativeText(RemoteNativeText::CoreStartFailed));
  }
  return port;
}

void RemoteNative::stop(int port) const { stop_(port); }

}  // namespace cdl
