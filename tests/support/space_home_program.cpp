// One home of the sync space as a test drives it, with no screens: the program's own start-up
// (server environment, library service with its sync engine, the test CA), the engine's space
// model, and one step per line of standard input, each answered by one JSON line on standard
// output ({"ok": true, ...} or {"ok": false, "error": code}). Secrets never leave the home in
// the clear: a recovery key goes to and comes from a file the test names, a space key shows only
// as a digest. Ends when its standard input closes or on "quit".
//
// Steps ({"step": name, ...}): create {keyFile}, recover {keyFile}, startPairing, claim,
// lookup {code}, approve {code, publicKey, groupName}, devices, revoke {device}, cycle (one
// begun by the step), spaceKey.
#include <unistd.h>
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <cstdio>
#include <deque>
#include <memory>

#include "app/app_entry.h"
#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "core/util/json.h"
#include "data/library/library_service.h"
#include "data/storage/app_directories.h"
#include "data/storage/server_environment.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/space_crypto.h"
#include "data/sync/sync_space_identity.h"
#include "data/sync/sync_store.h"

namespace cdl {
namespace {

void answerLine(const Json& answer) {
  const std::string line = answer.dump() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// A failed step as a screen would show it, with the error's own text for the test's log.
Json failed(const std::exception& error) {
  return {{"ok", false},
          {"error", toStd(SpaceModel::failureCode(std::current_exception()))},
          {"message", error.what()}};
}

// What a test may see of a space key: SHA-256 of its id and bytes, never the key.
Json keyDigest(const std::optional<SpaceKey>& key) {
  if (!key) return nullptr;
  return toStd(QString::fromLatin1(
      SpaceCrypto::sha256(key->kid.toUtf8() + QByteArrayLiteral("\n") + key->k).toHex()));
}

// What a test may see of a device or watch group map.
Json listed(const OrderedJson& item) {
  Json shown = Json::object();
  for (const char* key : {"device_id", "name", "role", "watch_group_id", "revoked"})
    if (item.contains(key)) shown[key] = Json::parse(item[key].dump());
  return shown;
}

class SpaceHome {
 public:
  QCoro::Task<void> open() {
    // A home driven by the tests talks to the test deployment: chosen as a user would, then
    // taken up as by the next start.
    const QString root = co_await appRootSupportDirectory();
    ServerEnvironment::selectSync(ServerTarget::test, root);
    ServerEnvironment::resetForTesting();
    co_await prepareEngineServices();
    QCoro::Task<std::unique_ptr<LibraryService>> opening =
        LibraryService::open(LibraryService::OpenOptions{});
    library_ = co_await std::move(opening);
    if (!library_->sync()) throw std::runtime_error("the library has no sync engine");
    model_ = SpaceModel::over(*library_->sync());
    engine_ = model_->sync();
    if (!engine_) throw std::runtime_error("the library's engine is not the space sync engine");
    opened_ = true;
    if (!queue_.empty()) detach(drain(), QStringLiteral("home step"));
  }

  // Steps run one after another, the first once the home is open.
  void take(const QByteArray& line) {
    queue_.push_back(line);
    if (opened_ && !busy_) detach(drain(), QStringLiteral("home step"));
  }

 private:
  QCoro::Task<void> drain() {
    busy_ = true;
    while (!queue_.empty()) {
      const QByteArray line = queue_.front();
      queue_.pop_front();
      Json answer;
      QCoro::Task<Json> stepping = step(line);
      // g++ 12: see docs/ARCHITECTURE.md
      try {
        answer = co_await std::move(stepping);
      } catch (const std::exception& error) {
        answer = failed(error);
      }
      answerLine(answer);
      if (quitting_) {
        QCoreApplication::quit();
        break;
      }
    }
    busy_ = false;
  }

  static QString text(const Json& command, const char* key) {
    return command.contains(key) && command[key].is_string() ? fromStd(command[key]) : QString();
  }

  QCoro::Task<Json> step(QByteArray line) {
    const Json command = parseJson(line);
    const QString name = text(command, "step");
    Json answer = {{"ok", true}};
    if (name == QLatin1String("create")) {
      QCoro::Task<QString> creating = model_->createSpace();
      const QString key = co_await std::move(creating);
      writeSecretFile(text(command, "keyFile"), key);
      QCoro::Task<void> preparing = model_->prepareCreatedSpace(key);
      co_await std::move(preparing);
      describeAccount(answer);
    } else if (name == QLatin1String("recover")) {
      const QString key = readSecretFile(text(command, "keyFile"));
      QCoro::Task<void> recovering = model_->recover(key, std::nullopt, false);
      co_await std::move(recovering);
      describeAccount(answer);
    } else if (name == QLatin1String("startPairing")) {
      QCoro::Task<Json> starting = model_->startPairing(false);
      const Json view = co_await std::move(starting);
      answer["code"] = view.value("code", "");
      answer["publicKey"] = view.value("public_key", "");
      answer["safetyCode"] = view.value("safety_code", Json());
      // The pairing's seed and join secret, for the test to look for in the output.
      if (const QString file = text(command, "secretsFile"); !file.isEmpty()) {
        const std::optional<Json> pending = engine_->spaces()._read(QStringLiteral("pairing"));
        QString secrets;
        for (const char* ref : {"key_ref", "ref"}) {
          const std::optional<QString> name = pending ? jsonString(*pending, ref) : std::nullopt;
          QCoro::Task<std::optional<QString>> reading =
              engine_->spaces()._recoverySecret(name.value_or(QString()));
          const std::optional<QString> secret = co_await std::move(reading);
          secrets += secret.value_or(QString()) + QLatin1Char('\n');
        }
        writeSecretFile(file, secrets);
      }
    } else if (name == QLatin1String("claim")) {
      QCoro::Task<bool> claiming = model_->claimPairing(false);
      const bool claimed = co_await std::move(claiming);
      answer["claimed"] = claimed;
      describeAccount(answer);
    } else if (name == QLatin1String("lookup")) {
      QCoro::Task<Json> looking = model_->lookupPairing(text(command, "code"), std::nullopt);
      const Json view = co_await std::move(looking);
      answer["name"] = view.value("name", "");
      answer["code"] = view.value("code", "");
      answer["publicKey"] = view.value("public_key", "");
      answer["safetyCode"] = view.value("safety_code", Json());
    } else if (name == QLatin1String("approve")) {
      // A new group gets its id here, as the approval screen makes one.
      const QString group = SyncStore::newId();
      const QString publicKey = text(command, "publicKey");
      QCoro::Task<void> approving = model_->approvePairing(
          text(command, "code"), publicKey.isEmpty() ? std::nullopt : std::optional(publicKey),
          group, text(command, "groupName"));
      co_await std::move(approving);
      answer["group"] = toStd(group);
    } else if (name == QLatin1String("devices")) {
      QCoro::Task<void> loading = model_->loadSpaceOverview();
      co_await std::move(loading);
      answer["devices"] = Json::array();
      for (const OrderedJson& device : model_->devices())
        answer["devices"].push_back(listed(device));
      answer["groups"] = Json::array();
      for (const OrderedJson& group : model_->watchGroups())
        answer["groups"].push_back(listed(group));
    } else if (name == QLatin1String("revoke")) {
      QCoro::Task<void> revoking = model_->revokeDevice(text(command, "device"));
      co_await std::move(revoking);
    } else if (name == QLatin1String("cycle")) {
      // A cycle that begins now: one already running (a joined space starts one) ends first.
      if (engine_->syncing()) {
        QCoro::Task<void> running = model_->refresh();
        co_await std::move(running);
      }
      QCoro::Task<void> cycle = model_->refresh();
      co_await std::move(cycle);
      describeAccount(answer);
      const std::optional<QString> failure = engine_->lastFailure();
      answer["lastFailure"] = failure ? Json(toStd(*failure)) : Json(nullptr);
    } else if (name == QLatin1String("spaceKey")) {
      QCoro::Task<std::optional<SpaceKey>> reading = engine_->spaces().spaceKey();
      const std::optional<SpaceKey> key = co_await std::move(reading);
      answer["key"] = keyDigest(key);
      describeAccount(answer);
    } else if (name == QLatin1String("quit")) {
      quitting_ = true;
    } else {
      answer = {{"ok", false}, {"error", "unknown_step"}};
    }
    co_return answer;
  }

  // The account this home is in, its device and watch group.
  void describeAccount(Json& answer) {
    const std::optional<QString> account = engine_->accountId();
    answer["account"] = account ? Json(toStd(*account)) : Json(nullptr);
    const std::optional<QString> device = engine_->localDeviceId();
    answer["device"] = device ? Json(toStd(*device)) : Json(nullptr);
    answer["group"] = toStd(engine_->watchGroupId());
  }

  static void writeSecretFile(const QString& path, const QString& secret) {
    // The owner's alone from the start.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner))
      throw std::runtime_error("the key file cannot be written");
    if (file.write(secret.toUtf8()) < 0 || !file.flush())
      throw std::runtime_error("the key file cannot be written");
  }
  static QString readSecretFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("the key file cannot be read");
    return QString::fromUtf8(file.readAll());
  }

  std::unique_ptr<LibraryService> library_;
  AccountSyncService* engine_ = nullptr;
  std::shared_ptr<SpaceModel> model_;
  std::deque<QByteArray> queue_;
  bool opened_ = false;
  bool busy_ = false;
  bool quitting_ = false;
};

QCoro::Task<void> openHome(SpaceHome* home) {
  try {
    QCoro::Task<void> opening = home->open();
    co_await std::move(opening);
  } catch (const std::exception& error) {
    answerLine(failed(error));
    QCoreApplication::exit(1);
    co_return;
  }
  answerLine({{"ok", true}, {"ready", true}});
}

}  // namespace
}  // namespace cdl

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  cdl::SpaceHome home;
  QByteArray pending;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buffer[4096];
    const ssize_t read = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (read <= 0) {
      input.setEnabled(false);
      QCoreApplication::quit();
      return;
    }
    pending.append(buffer, read);
    for (qsizetype end = pending.indexOf('\n'); end >= 0; end = pending.indexOf('\n')) {
      const QByteArray line = pending.left(end).trimmed();
      pending.remove(0, end + 1);
      if (!line.isEmpty()) home.take(line);
    }
  });
  cdl::detach(cdl::openHome(&home), QStringLiteral("home start"));
  return app.exec();
}
