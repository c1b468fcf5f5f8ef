#pragma once

#include <QCoroTask>
#include <QString>
#include <atomic>
#include <exception>
#include <memory>
#include <type_traits>

#include "core/async/worker.h"
#include "data/sources/sftp/sftp_client.h"

namespace cdl::sources {

// The host keys recorded for SFTP sources: trust on first use, per instance and endpoint
// ("host:port"). A key recorded for another endpoint does not count (the address was edited).
class SftpHostKeys {
 public:
  virtual ~SftpHostKeys() = default;
  // The recorded fingerprint, or empty.
  virtual QCoro::Task<QString> known(QString instanceId, QString endpoint) = 0;
  virtual QCoro::Task<void> remember(QString instanceId, QString endpoint, QString fingerprint) = 0;

  // The store the source objects use: the settings table of the configuration database (namespace
  // "sources", key "sftpHostKey." + instance id) unless replaced.
  static std::shared_ptr<SftpHostKeys> shared();
  static void setShared(std::shared_ptr<SftpHostKeys> keys);
};

// Host keys kept in memory only (tests, and callers that must not write).
class MemorySftpHostKeys : public SftpHostKeys {
 public:
  QCoro::Task<QString> known(QString instanceId, QString endpoint) override;
  QCoro::Task<void> remember(QString instanceId, QString endpoint, QString fingerprint) override;
  int size() const { return static_cast<int>(keys_.size()); }

 private:
  std::map<std::pair<QString, QString>, QString> keys_;
};

// One SSH connection with its SFTP session on a thread of its own: libssh blocks, the UI thread
// must not. Calls run one at a time in order. A transport failure marks the connection broken so
// its owner makes a new one.
class SftpConnection {
 public:
  // Connects (host key check, sign-in, sftp subsystem); the client's errors pass on.
  static QCoro::Task<std::shared_ptr<SftpConnection>> open(SftpConnectOptions options);
  ~SftpConnection();

  // Runs fn(SftpClient&) on the connection's thread and gives its result.
  // fn is copied before the first suspension; pass a named callable (not a temporary).
  template <typename F>
  auto run(const F& fn) -> QCoro::Task<std::invoke_result_t<const F&, SftpClient&>>;

  const QString& hostKey() const { return hostKey_; }
  bool broken() const { return state_->broken; }
  // From any thread: a call blocked on the socket fails at once, and the connection is broken.
  void interrupt();
  // Ends the channels and the transport; later calls fail.
  QCoro::Task<void> close();

 private:
  struct State {
    std::atomic<bool> broken{false};
  };
  SftpConnection();

  std::unique_ptr<Worker> worker_;
  std::shared_ptr<SftpClient> client_;  // used on worker_'s thread only (interrupt() aside)
  std::shared_ptr<State> state_ = std::make_shared<State>();
  QString hostKey_;
};

template <typename F>
auto SftpConnection::run(const F& fn) -> QCoro::Task<std::invoke_result_t<const F&, SftpClient&>> {
  using R = std::invoke_result_t<const F&, SftpClient&>;
  auto client = client_;
  auto state = state_;
  auto job = [client, state, fn]() mutable -> R {
    if (state->broken) throw SftpTransportError("connection lost");
    try {
      return fn(*client);
    } catch (const SftpTransportError&) {
      state->broken = true;
      throw;
    }
  };
  Worker* worker = worker_.get();
  try {
    co_return co_await worker->call(std::move(job));
  } catch (const WorkerClosed&) {
    state->broken = true;
    throw SftpTransportError("connection closed");
  }
}

}  // namespace cdl::sources
