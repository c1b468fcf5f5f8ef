#include "packages/mpv_engine/mpv_library.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

namespace cdl::media {

namespace {

// The soname of the API major version the engine was compiled against.
const QByteArray& mpvSoname() {
  static const QByteArray soname = "libmpv.so." + QByteArray::number(MPV_CLIENT_API_VERSION >> 16);
  return soname;
}

void* mpvLibraryHandle() {
  // In steps: the load then never keeps another thread from starting for long, nor the UI thread
  // from its plugins.
  static void* const handle = openLazyLibraryInSteps(mpvSoname().constData());
  return handle;
}

// Each step of the load holds the loader's lock, which a thread also takes to register its first
// thread_local with a destructor: Qt's regular expressions keep one a thread (their JIT stack).
// The thread that starts the load (the UI thread) registers it first, instead of at its first
// match while a step runs: at a player window's start that match waited up to 150 ms.
void registerThisThreadsMatchState() {
  static_cast<void>(QRegularExpression(QStringLiteral("x")).match(QStringLiteral("x")));
}

}  // namespace

void* mpvLibrarySymbol(const char* name) { return lazyLibrarySymbol(mpvLibraryHandle(), name); }

bool loadMpvLibrary() { return mpvLibraryHandle() != nullptr; }

QFuture<bool> mpvLibraryLoading() {
  static const QFuture<bool> loading = [] {
    registerThisThreadsMatchState();
    return QtConcurrent::run(QThreadPool::globalInstance(), [] { return loadMpvLibrary(); });
  }();
  return loading;
}

void preloadMpvLibrary() { mpvLibraryLoading(); }

void listMpvLibraryStepsAhead() { listLazyLibraryStepsAhead(mpvSoname().constData()); }

}  // namespace cdl::media
