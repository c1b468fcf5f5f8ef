#include "core/async/worker.h"

namespace cdl {

Worker::Worker(QString name) : name_(std::move(name)) {
  thread_.setObjectName(name_);
  context_ = new QObject();
  context_->moveToThread(&thread_);
  thread_.start();
}

Worker::~Worker() { shutdown(); }

bool Worker::isRunning() const {
  QMutexLocker lock(&mutex_);
  return !closed_;
}

bool Worker::post(std::function<void()> fn) {
  QMutexLocker lock(&mutex_);
  if (closed_) return false;
  return QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
}

void Worker::shutdown() {
  {
    QMutexLocker lock(&mutex_);
    if (closed_) return;
    closed_ = true;
    QObject* context = context_;
    context_ = nullptr;
    // Queued after everything already posted, so pending calls still run.
    QMetaObject::invokeMethod(
        context,
        [context]() {
          delete context;
          QThread::currentThread()->quit();
        },
        Qt::QueuedConnection);
  }
  if (QThread::currentThread() != &thread_) thread_.wait();
}

}  // namespace cdl
