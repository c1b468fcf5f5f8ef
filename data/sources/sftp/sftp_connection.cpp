/*
 * Records the accepted host key fingerprints and runs a blocking SftpClient on a worker thread. A
 * fingerprint is stored with its endpoint under one settings key per instance, so it only answers
 * for the host and port it was recorded with. open() runs the connect as a worker job and brings
 * the host key back as the job's result, so the getter never has to touch the client. The
 * destructor and close() interrupt the client first, from outside the worker, so that their queued
 * close job is not held up by a blocked call.
 */
#include "data/sources/sftp/sftp_connection.h"

#include <QMutex>
#include <QMutexLocker>

#include "core/util/json.h"
#include "data/configuration/configuration_database.h"
#include "data/storage/sqlite_database.h"

namespace cdl::sources {
namespace {

const QString kSourcesNamespace = QStringLiteral("sources");

QString settingKey(const QString& instanceId) {
  return QStringLiteral("sftpHostKey.") + instanceId;
}

// Beside the source's configuration, in the configuration database's settings table.
class ConfigurationSftpHostKeys : public SftpHostKeys {
 public:
  QCoro::Task<QString> known(QString instanceId, QString endpoint) override {
    sql::Database db = co_await ConfigurationDatabase::open();
    const Json value =
        ConfigurationDatabase::readSetting(db, kSourcesNamespace, settingKey(instanceId));
    // A missing endpoint compares unequal too. A key recorded for "nas:22" gives an empty answer
    // once the address says "nas:2222", which callers treat as first use.
    if (!value.is_object() || jsonString(value, "endpoint") != std::optional<QString>(endpoint))
      co_return QString();
    co_return jsonString(value, "fingerprint").value_or(QString());
  }

  QCoro::Task<void> remember(QString instanceId, QString endpoint, QString fingerprint) override {
    sql::Database db = co_await ConfigurationDatabase::open();
    Json value = Json::object();
    value["endpoint"] = endpoint.toStdString();
    value["fingerprint"] = fingerprint.toStdString();
    ConfigurationDatabase::writeSetting(db, kSourcesNamespace, settingKey(instanceId), value);
  }
};

QMutex sharedMutex;
// Hold sharedMutex for each access: the function hands out a reference to the pointer itself.
std::shared_ptr<SftpHostKeys>& sharedKeys() {
  static std::shared_ptr<SftpHostKeys> keys;
  return keys;
}

}  // namespace

std::shared_ptr<SftpHostKeys> SftpHostKeys::shared() {
  QMutexLocker lock(&sharedMutex);
  // Made on demand, so after setShared(nullptr) the next call creates a configuration store again.
  if (!sharedKeys()) sharedKeys() = std::make_shared<ConfigurationSftpHostKeys>();
  return sharedKeys();
}

// Objects that already took the old store keep it; only later shared() calls see the new one.
void SftpHostKeys::setShared(std::shared_ptr<SftpHostKeys> keys) {
  QMutexLocker lock(&sharedMutex);
  sharedKeys() = std::move(keys);
}

QCoro::Task<QString> MemorySftpHostKeys::known(QString instanceId, QString endpoint) {
  const auto it = keys_.find({instanceId, endpoint});
  co_return it == keys_.end() ? QString()
                              : QString(it->second);  // a copy: co_return moves from lvalues
}

QCoro::Task<void> MemorySftpHostKeys::remember(QString instanceId, QString endpoint,
                                               QString fingerprint) {
  // Keeps one record per instance, like the settings table: remembering "h:22" and then "h:23"
  // leaves only the second.
  std::erase_if(keys_, [&](const auto& entry) { return entry.first.first == instanceId; });
  keys_[{instanceId, endpoint}] = fingerprint;
  co_return;
}

SftpConnection::SftpConnection()
    : worker_(std::make_unique<Worker>(QStringLiteral("sftp"))),
      client_(std::make_shared<SftpClient>()) {}

SftpConnection::~SftpConnection() {
  // Never wait on a stalled socket while the worker drains.
  client_->interrupt();
  auto client = client_;
  // The job holds its own reference, so the client outlives this object until the job is done.
  worker_->post([client]() { client->close(); });
  worker_->shutdown();
}

QCoro::Task<std::shared_ptr<SftpConnection>> SftpConnection::open(SftpConnectOptions options) {
  std::shared_ptr<SftpConnection> connection(new SftpConnection());
  auto client = connection->client_;
  auto job = [client, options]() {
    client->connect(options);
    return client->hostKey();
  };
  // If the connect throws, the half-made connection is destroyed here, which also shuts its worker
  // down.
  connection->hostKey_ = co_await connection->worker_->call(std::move(job));
  co_return connection;
}

void SftpConnection::interrupt() {
  state_->broken = true;
  client_->interrupt();
}

QCoro::Task<void> SftpConnection::close() {
  // Set before the close job is queued, so run() jobs still waiting fail with "connection lost"
  // without using the client.
  state_->broken = true;
  auto client = client_;
  client->interrupt();
  try {
    auto job = [client]() { client->close(); };
    co_await worker_->call(std::move(job));
  } catch (const WorkerClosed&) {
  }
}

}  // namespace cdl::sources
