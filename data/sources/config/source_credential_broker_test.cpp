/*
 * Tests the credential broker against a configuration database in a temporary directory, mostly
 * with an in-memory secure store and once with the system keyring. Tasks are run to their result
 * before the next check. The tests compare the two sides of the scheme, the secret column of the
 * row and the entries of the store, and cover legacy values, lost races, foreign references and
 * the status rules. Saves pass the revision they expect the row to have, starting from 0, so their
 * order matters.
 */
#include "data/sources/config/source_credential_broker.h"

#include "data/configuration/configuration_database.h"
#include "data/sources/config/source_configuration_service.h"
#include "data/storage/server_environment.h"
#include "tests/support/keyring_session.h"
#include "tests/support/source_fixtures.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QRegularExpression>

namespace cdl {
namespace {

using test::smbConfig;

class SourceCredentialBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ =
        std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(dir_.path()));
  }
  // Every broker made here shares storage_ and service_ with the test. The key function returns
  // its argument unchanged, so entries appear under the bare reference, and the lookup reads
  // service_ on each call instead of keeping a pointer.
  SourceCredentialBroker broker() {
    return SourceCredentialBroker(
        SystemSourceSecureStore(storage_, [](const QString& k) { return k; }),
        [this] { return service_.get(); });
  }
  QString file(const QString& suffix = {}) const {
    return dir_.path() + QStringLiteral("/configuration.sqlite3") + suffix;
  }
  // SQLite may hold recent writes in the -wal file before they reach the main one, so the
  // companions are searched too. A file that can't be opened counts as not containing the bytes.
  bool anyFileContains(const QByteArray& bytes) const {
    for (const auto& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
      QFile f(file(suffix));
      if (f.open(QIODevice::ReadOnly) && f.readAll().contains(bytes)) return true;
    }
    return false;
  }

  // Declared first and so destroyed last: the service is gone before its directory is removed.
  QTemporaryDir dir_ = test::makeTempDir();
  std::shared_ptr<platform::MemorySecureStorage> storage_ =
      std::make_shared<platform::MemorySecureStorage>();
  std::unique_ptr<SourceConfigurationService> service_;
};

TEST_F(SourceCredentialBrokerTest, ASavedPasswordNeverReachesTheDatabaseFiles) {
  // Distinctive enough that a search through raw file bytes won't hit it by chance.
  const QString password = QStringLiteral("Tr0ub4dor&3-unique-pass");
  auto b = broker();
  const QString reference = test::run(b.stage("nas", password));
  SourceConfig saved = service_->save(smbConfig(), 0, reference);

  EXPECT_TRUE(QRegularExpression("^secure-source:nas:[0-9a-f]{48}$").match(reference).hasMatch())
      << reference.toStdString();
  EXPECT_EQ(test::sqlite3CliQuery(file(), "SELECT secret FROM plugin_instance_configs;"),
            reference);
  EXPECT_EQ(storage_->entries().value(reference), password);
  // Shows that the search below covers a write-ahead log that really exists; a missing file would
  // pass unnoticed.
  EXPECT_TRUE(QFile::exists(file("-wal")));
  EXPECT_FALSE(anyFileContains(password.toUtf8()));
  // The hex form would reveal a secret stored as encoded bytes.
  EXPECT_FALSE(anyFileContains(password.toUtf8().toHex()));
  EXPECT_EQ(test::run(b.readForHost(saved)), password);

  // After a new secret is saved, the old reference is discarded.
  const QString next = test::run(b.stage("nas", QStringLiteral("second")));
  saved = service_->save(saved, 1, next);
  // Discarding comes after the save, when the row already points to the new entry; the other way
  // round, a failed save would leave the row with a dead reference.
  test::run(b.discard(reference, "nas"));
  EXPECT_FALSE(storage_->entries().contains(reference));
  EXPECT_EQ(test::run(b.readForHost(saved)), QStringLiteral("second"));
}

TEST_F(SourceCredentialBrokerTest, ALegacyPlainSecretMovesIntoTheStoreOnTheNextLoad) {
  const QByteArray plain = "legacy-plain-password-42";
  service_->save(smbConfig(), 0);
  // Written straight into the column, because saving through the broker's references could not
  // produce a plain value.
  test::sqlite3Cli(file(), "UPDATE plugin_instance_configs SET secret='" + plain + "';");
  auto b = broker();
  QList<SourceConfig> configs = service_->load();
  // The move skips configs without this flag, so the rest of the test would prove nothing if it
  // were false.
  ASSERT_TRUE(configs.first().hasSecret);
  // Until it is moved, the plain value is the secret.
  EXPECT_EQ(test::run(b.readForHost(configs.first())), QString::fromLatin1(plain));

  // The store failing leaves the row as it was and does not fail.
  storage_->setFailing(true);
  test::run(b.moveLegacySecrets(configs));
  EXPECT_EQ(service_->readSecret("nas"), QString::fromLatin1(plain));
  storage_->setFailing(false);

  // The same list can be used again: the failed attempt stopped before the swap, so the revision
  // in it still matches the row.
  test::run(b.moveLegacySecrets(configs));
  const QString reference = service_->readSecret("nas").value_or(QString());
  EXPECT_TRUE(SourceCredentialBroker::owns("nas", reference)) << reference.toStdString();
  EXPECT_EQ(storage_->entries().value(reference), QString::fromLatin1(plain));
  // The config was loaded before the move, yet reading works because the broker fetches the column
  // afresh by id.
  EXPECT_EQ(test::run(b.readForHost(configs.first())), QString::fromLatin1(plain));
  // A second run finds references only and changes nothing.
  test::run(b.moveLegacySecrets(service_->load()));
  EXPECT_EQ(service_->readSecret("nas"), reference);
  EXPECT_EQ(storage_->entries().size(), 1);

  // Once the connection is closed nothing of the plain value is left in the files.
  service_.reset();
  EXPECT_FALSE(anyFileContains(plain));
}

TEST_F(SourceCredentialBrokerTest, AMoveThatLosesTheRaceDiscardsItsEntry) {
  service_->save(smbConfig(), 0);
  test::sqlite3Cli(file(), "UPDATE plugin_instance_configs SET secret='plain';");
  QList<SourceConfig> configs = service_->load();
  // This save moves the row on while the list still carries revision 1, so the swap is refused.
  service_->save(configs.first(), 1);  // another window saved meanwhile
  test::run(broker().moveLegacySecrets(configs));
  EXPECT_EQ(service_->readSecret("nas"), QStringLiteral("plain"));
  // The entry was written before the swap was tried; an empty store shows that it was removed
  // again.
  EXPECT_TRUE(storage_->entries().isEmpty());
}

TEST_F(SourceCredentialBrokerTest, ReadsAndDiscardsOnlyReferencesTheInstanceOwns) {
  auto b = broker();
  const QString own = test::run(b.stage("nas", "mine"));
  const QString foreign = test::run(b.stage("other", "theirs"));
  SourceConfig config = service_->save(smbConfig(), 0, foreign);
  // The store does hold this entry, so the empty result comes from the ownership check.
  EXPECT_EQ(test::run(b.readForHost(config)), std::nullopt);
  test::run(b.discard(foreign, "nas"));
  EXPECT_TRUE(storage_->entries().contains(foreign));

  QString upper = own;
  // 'A' is a hex digit but not a lower-case one, and the other variant has 47 digits instead of
  // 48; each breaks one part of the pattern.
  upper[upper.size() - 1] = QLatin1Char('A');
  QString shortRef = own.chopped(1);
  for (const auto& bad : {upper, shortRef}) {
    EXPECT_FALSE(SourceCredentialBroker::owns("nas", bad));
    // An entry is planted under the bad name, so that the empty read and the ignored discard can't
    // be explained by a missing entry.
    storage_->write(bad, "x");
    // Takes the revision from the config the previous save returned, since every save in the loop
    // changes the same row.
    config = service_->save(config, config.revision, bad);
    EXPECT_EQ(test::run(b.readForHost(config)), std::nullopt);
    test::run(b.discard(bad, "nas"));
    EXPECT_TRUE(storage_->entries().contains(bad));
  }

  // hasSecret false: nothing is read even when the column holds a value.
  config = service_->save(config, config.revision, own);
  // The column now holds an owned reference with a live entry, so the flag alone stops the read.
  EXPECT_EQ(test::run(b.readForHost(config.copyWith({.hasSecret = false}))), std::nullopt);
  // A valid reference whose entry is gone gives null.
  test::run(b.discard(own, "nas"));
  EXPECT_FALSE(storage_->entries().contains(own));
  EXPECT_EQ(test::run(b.readForHost(config)), std::nullopt);
  // Passes if discarding no reference simply finishes.
  test::run(b.discard(std::nullopt, "nas"));
}

TEST_F(SourceCredentialBrokerTest, TheTestEnvironmentPrefixesTheStoreKeyButNotTheColumn) {
  QTemporaryDir root = test::makeTempDir();
  QFile marker(root.path() + QStringLiteral("/server-environment.txt"));
  ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
  // The marker must be written and closed before initializeSync() is given the directory.
  marker.write("test\n");
  marker.close();
  ServerEnvironment::resetForTesting();
  ServerEnvironment::initializeSync(root.path());
  // No key function is passed here, unlike in the fixture, so the store's own naming by
  // environment applies.
  SourceCredentialBroker b(SystemSourceSecureStore(storage_), [this] { return service_.get(); });
  const QString reference = test::run(b.stage("nas", "pw"));
  SourceConfig config = service_->save(smbConfig(), 0, reference);
  // Only the key inside the store is prefixed. The reference in the row stays bare, which is why
  // owns() still accepts it and the read succeeds.
  EXPECT_EQ(storage_->entries().keys(), QStringList{"environment.test." + reference});
  EXPECT_EQ(service_->readSecret("nas"), reference);
  EXPECT_EQ(test::run(b.readForHost(config)), QStringLiteral("pw"));
  // The environment is process-wide and would otherwise carry over into later tests.
  ServerEnvironment::resetForTesting();
}

TEST(SourceCredentialReferences, EncodeTheInstanceIdAsAUriComponent) {
  // The space becomes %20, the slash %2F and é its two UTF-8 bytes %C3%A9, while the marks !*'()~
  // stay as they are.
  const QString reference = SourceCredentialBroker::newReference(QStringLiteral("a b/c!*'()~é"));
  EXPECT_TRUE(QRegularExpression("^secure-source:a%20b%2Fc!\\*'\\(\\)~%C3%A9:[0-9a-f]{48}$")
                  .match(reference)
                  .hasMatch())
      << reference.toStdString();
  EXPECT_TRUE(SourceCredentialBroker::owns(QStringLiteral("a b/c!*'()~é"), reference));
  // The reference goes on with "%2F" where the head for "a b" needs a colon.
  EXPECT_FALSE(SourceCredentialBroker::owns(QStringLiteral("a b"), reference));
  EXPECT_NE(SourceCredentialBroker::newReference("x"), SourceCredentialBroker::newReference("x"));
}

TEST(SourceCredentialStatus, StatusAndLabelsIncludingTheSevenDayBoundary) {
  const QDateTime now = QDateTime::fromString("2026-06-01T12:00:00Z", Qt::ISODate);
  // An empty lookup is enough because status() uses neither the store nor the configuration
  // service.
  SourceCredentialBroker broker(
      SystemSourceSecureStore(std::make_shared<platform::MemorySecureStorage>()), {});
  auto make = [](SourceKind kind, const QString& user, bool secret,
                 std::optional<QDateTime> expiry = {}) {
    SourceConfig c;
    c.kind = kind;
    c.username = user;
    c.hasSecret = secret;
    c.credentialExpiresAt = expiry;
    return c;
  };
  // Exactly on the boundary; the table also tries one second later, which must no longer count as
  // expiring.
  const QDateTime week = now.addSecs(604800);
  struct Case {
    const char* what;
    SourceConfig config;
    bool rejected;
    bool verified;
    SourceAuthorization expected;
    const char* label;
  };
  // Several rows pin the order of the checks. "rejected" sets both flags and rejection wins,
  // "expiry now" is expired although verified, and the Baidu row ignores an expiry one day ahead
  // because the kind uses OAuth.
  const Case cases[] = {
      {"local", make(SourceKind::local, "", false), false, false, SourceAuthorization::notRequired,
       "No account credentials needed"},
      {"dlna", make(SourceKind::dlna, "u", false), false, false, SourceAuthorization::notRequired,
       "No account credentials needed"},
      {"smb anonymous", make(SourceKind::smb, "", false), false, false,
       SourceAuthorization::notRequired, "No account credentials needed"},
      {"smb user, no secret", make(SourceKind::smb, "bob", false), false, false,
       SourceAuthorization::missing, "Credentials missing"},
      {"plex without token", make(SourceKind::plex, "", false), false, false,
       SourceAuthorization::missing, "Credentials missing"},
      {"saved", make(SourceKind::smb, "bob", true), false, false, SourceAuthorization::configured,
       "Credentials saved · Not yet verified"},
      {"rejected", make(SourceKind::smb, "bob", true), true, true, SourceAuthorization::rejected,
       "Authentication failed · Update credentials"},
      {"verified", make(SourceKind::smb, "bob", true), false, true, SourceAuthorization::verified,
       "Connection verified"},
      {"expiry exactly 7 days ahead", make(SourceKind::jellyfin, "", true, week), false, false,
       SourceAuthorization::expiring, "Token expires within 7 days"},
      {"expiry 7 days and 1 s ahead", make(SourceKind::jellyfin, "", true, week.addSecs(1)), false,
       true, SourceAuthorization::verified, "Connection verified"},
      {"expiry now", make(SourceKind::jellyfin, "", true, now), false, true,
       SourceAuthorization::expired, "Token expired"},
      {"expiry past", make(SourceKind::emby, "", true, now.addDays(-3)), false, false,
       SourceAuthorization::expired, "Token expired"},
      {"onedrive past expiry", make(SourceKind::onedrive, "", true, now.addDays(-3)), false, false,
       SourceAuthorization::configured, "Credentials saved · Not yet verified"},
      {"baidu expiring", make(SourceKind::baidu, "", true, now.addDays(1)), true, false,
       SourceAuthorization::rejected, "Authentication failed · Update credentials"},
  };
  for (const auto& c : cases) {
    SourceCredentialStatus status = broker.status(c.config, c.rejected, c.verified, now);
    EXPECT_EQ(status.authorization, c.expected) << c.what;
    EXPECT_EQ(status.label(), QString::fromUtf8(c.label)) << c.what;
    // Every state past the first two passes the expiry on, even when it played no part, as in the
    // OneDrive row.
    const bool carriesExpiry = c.expected != SourceAuthorization::notRequired &&
                               c.expected != SourceAuthorization::missing;
    EXPECT_EQ(status.expiresAt, carriesExpiry ? c.config.credentialExpiresAt : std::nullopt)
        << c.what;
  }
}

// The process-wide store against a real gnome-keyring in a private D-Bus session.
TEST(SystemSourceSecureStoreKeyring, StagesReadsAndDiscardsThroughTheSystemKeyring) {
  // Outside a keyring session the test starts itself again inside one, by its own name, and judges
  // that run from here. Inside, this branch is skipped and the steps below run.
  if (!test::inKeyringSession()) {
    QByteArray output;
    int code =
        test::runInKeyringSession(QStringLiteral("SystemSourceSecureStoreKeyring.*"), &output);
    EXPECT_EQ(code, 0) << output.toStdString();
    // An exit code of 0 could also mean that the filter matched nothing, so the output must report
    // one passed test.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return;
  }
  QTemporaryDir dir = test::makeTempDir();
  SourceConfigurationService service(ConfigurationDatabase::openAt(dir.path()));
  SourceCredentialBroker broker(SystemSourceSecureStore::instance(), [&] { return &service; });
  // The space in the id takes an encoded reference through the real keyring.
  const QString reference = test::run(broker.stage("nas 1", "keyring-pass"));
  SourceConfig config = service.save(smbConfig("nas 1"), 0, reference);
  EXPECT_EQ(test::run(broker.readForHost(config)), QStringLiteral("keyring-pass"));
  EXPECT_EQ(test::run(SystemSourceSecureStore::instance().read(reference)),
            QStringLiteral("keyring-pass"));
  test::run(broker.discard(reference, "nas 1"));
  // The row still holds the reference, so the empty result comes from the removed entry.
  EXPECT_EQ(test::run(broker.readForHost(config)), std::nullopt);
}

}  // namespace
}  // namespace cdl
