#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>
#include <memory>

#include "data/sync/account_sync_service.h"

namespace cdl {

// The cycles of an engine that runs none itself (a player window's), once no main window sends
// what it queues: a second engine over connections of its own to the same two files, on a
// thread of its own, so that no cycle holds the thread that paints the picture. The two engines
// share only the files, as two windows' engines do; the credential store is still called on the
// thread that made this object.
class SyncCycleThread : public QObject {
  Q_OBJECT
 public:
  struct Files {
    QString configuration;
    QString library;
  };

  // `options` as the queueing engine's; its cycles run here whatever its runsCycles says.
  SyncCycleThread(Files files, AccountSyncOptions options);
  ~SyncCycleThread() override;

  // Opens the connections on the thread and starts the engine's periodic cycle, its watch of
  // the outbox and one cycle at once. Once only.
  void start();
  // Disposes the engine on its thread, closes its connections and waits for the thread's end.
  void stop();
  bool running() const { return thread_ && thread_->isRunning(); }
  QThread* thread() const { return thread_.get(); }

 Q_SIGNALS:
  // A cycle on the thread ended (sent from that thread).
  void cycled();

 private:
  struct State;
  Files files_;
  AccountSyncOptions options_;
  std::unique_ptr<QThread> thread_;
  // Lives on the thread; everything the engine owns is made there.
  QObject* context_ = nullptr;
  std::shared_ptr<State> state_;
  bool started_ = false;
};

}  // namespace cdl
