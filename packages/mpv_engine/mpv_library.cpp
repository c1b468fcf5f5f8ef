#include "packages/mpv_engine/mpv_library.h"

#include <QByteArray>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace cdl::media {

namespace {

void* mpvLibraryHandle() {
  // The soname of the API major version the engine was compiled against. In steps: the load
  // then never keeps another thread from starting for long, nor the UI thread from its plugins.
  static void* const handle = openLazyLibraryInSteps(
      QByteArray("libmpv.so." + QByteArray::number(MPV_CLIENT_API_VERSION >> 16)).constData());
  return handle;
}

}  // namespace

void* mpvLibrarySymbol(const char* name) { return lazyLibrarySymbol(mpvLibraryHandle(), name); }

bool loadMpvLibrary() { return mpvLibraryHandle() != nullptr; }

QFuture<bool> mpvLibraryLoading() {
  static const QFuture<bool> loading =
      QtConcurrent::run(QThreadPool::globalInstance(), [] { return loadMpvLibrary(); });
  return loading;
}

void preloadMpvLibrary() { mpvLibraryLoading(); }

}  // namespace cdl::media
