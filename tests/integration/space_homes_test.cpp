// Three homes of one sync space, each a process of its own with its own session bus and
// keyring, against one fake platform: A creates the space; B pairs and A approves it into a new
// group "Kids"; B joins with A's space key and syncs; A revokes B; a third home recovers the
// space from A's recovery key. The homes are driven step by step (bin/cdl_space_home).
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <memory>

#include "core/util/json.h"
#include "tests/support/fake_platform.h"
#include "tests/support/program_home.h"
#include "tests/support/space_sync_program.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

const QString kSpaceHomeProgram = QStringLiteral(CDL_BINARY_DIR "/bin/cdl_space_home");
constexpr int kSpaceHomeStepMs = 120000;

// One home and its program, alive across steps; each step is one JSON line in, one out.
class SpaceHomeProcess {
 public:
  explicit SpaceHomeProcess(const QString& name) : name_(name), home_(name) {}
  ~SpaceHomeProcess() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.closeWriteChannel();
    if (!process_.waitForFinished(30000)) process_.kill();
    process_.waitForFinished(10000);
  }

  // Starts the home's bus and keyring, then the program there; empty once it is ready.
  std::string start() {
    if (!home_.start()) return name_.toStdString() + ": " + home_.error().toStdString();
    process_.setProcessEnvironment(home_.processEnvironment());
    QObject::connect(&process_, &QProcess::readyReadStandardError,
                     [this] { errors_ += process_.readAllStandardError(); });
    process_.start(kSpaceHomeProgram, {});
    if (!process_.waitForStarted(30000)) return name_.toStdString() + " did not start";
    const Json ready = answer();
    if (!ready.value("ready", false)) return name_.toStdString() + " is not ready\n" + log();
    return {};
  }

  // The answer of one step; {"ok": false, "error": "no_answer"} when none came in time.
  Json step(Json command) {
    process_.write(QByteArray::fromStdString(command.dump() + "\n"));
    return answer();
  }

  // Closes the program's input and waits for its end; empty when it ended cleanly.
  std::string stop() {
    process_.closeWriteChannel();
    if (!test::waitUntil([&] { return process_.state() == QProcess::NotRunning; }, 60000))
      return name_.toStdString() + " did not end\n" + log();
    errors_ += process_.readAllStandardError();
    if (process_.exitStatus() != QProcess::NormalExit || process_.exitCode() != 0)
      return name_.toStdString() + " ended with " + std::to_string(process_.exitCode()) + "\n" +
             log();
    return {};
  }

  // Whether the program printed the text anywhere.
  bool printed(const QByteArray& text) const {
    return output_.contains(text) || errors_.contains(text);
  }

  std::string log() const {
    return name_.toStdString() + " printed:\n" + output_.toStdString() + errors_.toStdString();
  }

 private:
  Json answer() {
    qsizetype end = -1;
    test::waitUntil(
        [&] {
          output_ += process_.readAllStandardOutput();
          end = output_.indexOf('\n', read_);
          return end >= 0 || process_.state() == QProcess::NotRunning;
        },
        kSpaceHomeStepMs);
    if (end < 0) return {{"ok", false}, {"error", "no_answer"}};
    const std::optional<Json> line = tryParseJson(output_.mid(read_, end - read_));
    read_ = end + 1;
    return line.value_or(Json{{"ok", false}, {"error", "not_json"}});
  }

  QString name_;
  test::ProgramHome home_;
  QProcess process_;
  QByteArray output_;
  qsizetype read_ = 0;
  QByteArray errors_;
};

// A step that must succeed, with what the home printed when it did not.
#define ASSERT_STEP(answer, home) \
  ASSERT_TRUE((answer).value("ok", false)) << (answer).dump() << "\n" << (home).log()

std::string homeText(const Json& answer, const char* key) {
  return answer.contains(key) && answer[key].is_string() ? answer[key].get<std::string>() : "";
}

TEST(SpaceHomes, PairApproveRevokeAndRecoverAcrossHomes) {
  if (!QFileInfo::exists(kSpaceHomeProgram)) GTEST_SKIP() << "cdl_space_home is not built";
  test::ProgramPlatform platform;
  ASSERT_TRUE(platform.start()) << platform.error().toStdString();
  // The cycles of a device: each begins by resolving the space with that device's session.
  auto cyclesOf = [&](const std::string& device) {
    int cycles = 0;
    for (const test::PlatformRequest& request : platform->log()) {
      if (request.method != "GET" || request.path != "/v1/spaces/current") continue;
      const test::FakePlatform::Session* session = platform->sessionByAccess(request.bearer);
      if (session && toStd(session->deviceId) == device) ++cycles;
    }
    return cycles;
  };
  QTemporaryDir secrets = test::makeTempDir();
  const QString recoveryKeyFile = secrets.filePath(QStringLiteral("recovery-key"));

  // A creates the space and holds its key.
  SpaceHomeProcess a(QStringLiteral("a")), b(QStringLiteral("b"));
  std::string started = a.start();
  ASSERT_TRUE(started.empty()) << started;
  started = b.start();
  ASSERT_TRUE(started.empty()) << started;
  const Json created = a.step({{"step", "create"}, {"keyFile", toStd(recoveryKeyFile)}});
  ASSERT_STEP(created, a);
  const std::string space = homeText(created, "account");
  ASSERT_TRUE(QString::fromStdString(space).startsWith(QLatin1String("space_"))) << created.dump();
  const std::string deviceA = homeText(created, "device");
  ASSERT_FALSE(deviceA.empty()) << created.dump();
  const Json keyA = a.step({{"step", "spaceKey"}});
  ASSERT_STEP(keyA, a);
  const std::string spaceKey = homeText(keyA, "key");
  ASSERT_FALSE(spaceKey.empty()) << keyA.dump();

  // B offers a code; until A approves, its claim waits.
  const QString pairingSecretsFile = secrets.filePath(QStringLiteral("pairing-secrets"));
  const Json pairing =
      b.step({{"step", "startPairing"}, {"secretsFile", toStd(pairingSecretsFile)}});
  ASSERT_STEP(pairing, b);
  const std::string code = homeText(pairing, "code");
  ASSERT_FALSE(code.empty()) << pairing.dump();
  const Json early = b.step({{"step", "claim"}});
  ASSERT_STEP(early, b);
  EXPECT_FALSE(early.value("claimed", true)) << early.dump();

  // A looks the code up: the same key, so the same safety code on both.
  const Json looked = a.step({{"step", "lookup"}, {"code", code}});
  ASSERT_STEP(looked, a);
  EXPECT_EQ(homeText(looked, "publicKey"), homeText(pairing, "publicKey"));
  const std::string safety = homeText(pairing, "safetyCode");
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{3} \\d{3}$"))
                  .match(QString::fromStdString(safety))
                  .hasMatch())
      << pairing.dump();
  EXPECT_EQ(homeText(looked, "safetyCode"), safety);

  // A approves B into a new group; B's claim joins the space with A's key.
  const Json approved = a.step({{"step", "approve"},
                                {"code", code},
                                {"publicKey", homeText(looked, "publicKey")},
                                {"groupName", "Kids"}});
  ASSERT_STEP(approved, a);
  const std::string kids = homeText(approved, "group");
  const Json claimed = b.step({{"step", "claim"}});
  ASSERT_STEP(claimed, b);
  ASSERT_TRUE(claimed.value("claimed", false)) << claimed.dump() << b.log();
  EXPECT_EQ(homeText(claimed, "account"), space);
  const std::string deviceB = homeText(claimed, "device");
  ASSERT_FALSE(deviceB.empty()) << "B did not register: " << claimed.dump();
  EXPECT_NE(deviceB, deviceA);
  const Json keyB = b.step({{"step", "spaceKey"}});
  ASSERT_STEP(keyB, b);
  EXPECT_EQ(homeText(keyB, "key"), spaceKey) << "B holds no key or another one";

  // B's next cycle runs to its end in the space, in A's new group.
  const int cyclesBefore = cyclesOf(deviceB);
  const Json synced = b.step({{"step", "cycle"}});
  ASSERT_STEP(synced, b);
  EXPECT_TRUE(synced["lastFailure"].is_null()) << synced.dump() << b.log();
  EXPECT_GT(cyclesOf(deviceB), cyclesBefore) << "no cycle of B reached the platform";
  EXPECT_EQ(homeText(synced, "group"), kids) << synced.dump();

  // A's device list shows B in "Kids".
  const Json listed = a.step({{"step", "devices"}});
  ASSERT_STEP(listed, a);
  Json listedB;
  for (const Json& device : listed["devices"])
    if (homeText(device, "device_id") == deviceB) listedB = device;
  ASSERT_TRUE(listedB.is_object()) << listed.dump();
  EXPECT_EQ(homeText(listedB, "watch_group_id"), kids) << listed.dump();
  EXPECT_EQ(homeText(listedB, "role"), "member") << listed.dump();
  bool groupShown = false;
  for (const Json& group : listed["groups"])
    groupShown |= homeText(group, "watch_group_id") == kids && homeText(group, "name") == "Kids";
  EXPECT_TRUE(groupShown) << listed.dump();

  // A revokes B: B's next cycle ends refused.
  const Json revoked = a.step({{"step", "revoke"}, {"device", deviceB}});
  ASSERT_STEP(revoked, a);
  const Json refused = b.step({{"step", "cycle"}});
  ASSERT_STEP(refused, b);
  EXPECT_EQ(homeText(refused, "lastFailure"), "sync_device_revoked") << refused.dump() << b.log();

  // A fresh home recovers the space from A's recovery key and holds the same space key.
  SpaceHomeProcess c(QStringLiteral("c"));
  started = c.start();
  ASSERT_TRUE(started.empty()) << started;
  const Json recovered = c.step({{"step", "recover"}, {"keyFile", toStd(recoveryKeyFile)}});
  ASSERT_STEP(recovered, c);
  EXPECT_EQ(homeText(recovered, "account"), space);
  const Json keyC = c.step({{"step", "spaceKey"}});
  ASSERT_STEP(keyC, c);
  EXPECT_EQ(homeText(keyC, "key"), spaceKey) << "the recovered home holds another key";
  for (SpaceHomeProcess* home : {&a, &b, &c}) {
    const std::string stopped = home->stop();
    EXPECT_TRUE(stopped.empty()) << stopped;
  }

  // No home printed the recovery key or a session token (the test reads them to look, never
  // to show).
  QFile keyFile(recoveryKeyFile);
  ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
  const QByteArray recoveryKey = keyFile.readAll().trimmed();
  // The key text, its 43-character secret alone, and the pairing's seed and join secret.
  QList<QByteArray> secretTexts = {recoveryKey, recoveryKey.mid(recoveryKey.lastIndexOf('.') + 1)};
  EXPECT_EQ(secretTexts.last().size(), 43);
  QFile pairingFile(pairingSecretsFile);
  ASSERT_TRUE(pairingFile.open(QIODevice::ReadOnly));
  const QList<QByteArray> pairingSecrets = pairingFile.readAll().trimmed().split('\n');
  ASSERT_EQ(pairingSecrets.size(), 2);
  for (const QByteArray& secret : pairingSecrets) {
    EXPECT_FALSE(secret.isEmpty());
    secretTexts << secret;
  }
  for (const test::FakePlatform::Session& session : platform->sessions())
    secretTexts << session.access.toUtf8() << session.refresh.toUtf8();
  for (const SpaceHomeProcess* home : {&a, &b, &c})
    for (const QByteArray& secret : std::as_const(secretTexts))
      EXPECT_FALSE(!secret.isEmpty() && home->printed(secret)) << "a home printed a secret";
  EXPECT_TRUE(platform->routeFailures().isEmpty())
      << platform->routeFailures().join('\n').toStdString();
}

#undef ASSERT_STEP

}  // namespace
}  // namespace cdl
