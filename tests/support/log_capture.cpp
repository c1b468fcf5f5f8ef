/*
 * Installs a Qt message handler that copies matching lines into a list guarded by a mutex, as
 * messages can come from several threads. Lines stay in the list after capturing stops, until they
 * are taken.
 */
#include "tests/support/log_capture.h"

#include <QMutex>
#include <QtGlobal>
#include <utility>

namespace cdl::test {
namespace {

QMutex mutex;
QStringList prefixes;
QStringList lines;
QtMessageHandler previous = nullptr;
bool capturing = false;

void capture(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  {
    QMutexLocker lock(&mutex);
    for (const QString& prefix : std::as_const(prefixes)) {
      if (message.startsWith(prefix)) {
        lines << message;
        break;
      }
    }
  }
  if (previous) previous(type, context, message);
}

}  // namespace

void startLogCapture(const QStringList& wanted) {
  {
    QMutexLocker lock(&mutex);
    prefixes = wanted;
  }
  // A second start only swaps the prefixes. Installing again would make capture its own
  // predecessor and recurse without end.
  if (!capturing) previous = qInstallMessageHandler(capture);
  capturing = true;
}

void stopLogCapture() {
  if (!capturing) return;
  qInstallMessageHandler(previous);
  previous = nullptr;
  capturing = false;
}

QStringList takeLogLines() {
  QMutexLocker lock(&mutex);
  return std::exchange(lines, {});
}

}  // namespace cdl::test
