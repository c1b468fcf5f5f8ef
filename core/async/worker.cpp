#include "core/async/worker.h"

namespace cdl {

Worker::Worker(QString name) : name_(std::move(name)) {
  thread_.setObjectName(name_);
  context_ = new QObject();
  context_->moveToThread(&thread_);
  // When the thread ends without shutdown() (its event loop was quit), the work still queued
  // would never run and its callers would wait for ever: drop it, which fails each call with
  // WorkerClosed. Runs on the ending thread.
  QObject::connect(
      &thread_, &QThread::finished, &thread_,
      [this]() {
        QObject* orphan = nullptr;
        {
          QMutexLocker lock(&mutex_);
          closed_ = true;
          orphan = context_;
          context_ = nullptr;
        }
        delete orphan;  // removes its posted calls, which cancels their promises
      },
      Qt::DirectConnection);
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
    if (!closed_) {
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
  }
  if (QThread::currentThread() != &thread_) thread_.wait();
}

}  // namespace cdl
