/*
 * Checks which mode and token come out of the saved settings, and how a plain token moves into the
 * secure store. The first two tests work on a map and a memory store, where a failing store can be
 * simulated; the last repeats the move with a system keyring and a metadata library. The token is
 * expected under the environment prefix followed by the secure key, so a change to either shows up
 * here.
 */
#include "data/metadata/tmdb/tmdb_config.h"

#include <gtest/gtest.h>

#include <QHash>

#include "platform/secure_store/secure_storage.h"
#include "tests/support/keyring_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/metadata_fixture.h"
#include "tests/support/qt_printers.h"
#include "tests/support/test_support.h"

namespace cdl {
namespace {

// The "metadata" settings as a map, and a memory store behind the key prefix of the test
// environment.
struct TmdbConfigRig {
  QHash<QString, QString> settings;
  std::shared_ptr<platform::MemorySecureStorage> memory =
      std::make_shared<platform::MemorySecureStorage>();
  // Must stay declared after memory: members are initialized in declaration order, and this one
  // copies that pointer.
  SystemSourceSecureStore secure{
      memory, [](const QString& key) { return QStringLiteral("environment.test.") + key; }};

  TmdbConfig read() {
    return test::run(TmdbConfig::fromSettings(
        [this](const QString& key, const QString& fallback) {
          return settings.value(key, fallback);
        },
        [this](const QString& key, const QString& value) { settings.insert(key, value); }, secure));
  }
};

TEST(TmdbConfig, ModeFollowsTheSettingAndTheToken) {
  struct Case {
    const char* name;
    // Without a value the setting is not written at all, so the reader answers with its fallback.
    std::optional<QString> mode;
    QString storedToken;
    bool cloud;
    bool configured;
    QString token;
  };
  // The blanks around " tok " and the blank-only token check the trimming; the latter also shows
  // that an unknown mode is treated like no mode.
  const std::vector<Case> cases = {
      {"no mode, no token: cloud", std::nullopt, "", true, true, ""},
      {"no mode with a token: local", std::nullopt, " tok ", false, true, "tok"},
      {"cloud with a token stays cloud", "cloud", "tok", true, true, "tok"},
      {"local without a token is not configured", "local", "", false, false, ""},
      {"local with a token", "local", "tok", false, true, "tok"},
      {"an unknown mode without a token: cloud", "other", "  ", true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so no token or mode carries over from the one before.
    TmdbConfigRig rig;
    if (c.mode) rig.settings.insert("tmdbMode", *c.mode);
    if (!c.storedToken.isEmpty())
      test::run(rig.memory->write("environment.test.metadata.tmdbToken", c.storedToken));
    const TmdbConfig config = rig.read();
    EXPECT_EQ(config.cloud, c.cloud);
    EXPECT_EQ(config.configured(), c.configured);
    EXPECT_EQ(config.token, c.token);
  }
}

TEST(TmdbConfig, APlainTokenMovesIntoTheStoreOnceTheStoreHasIt) {
  TmdbConfigRig rig;
  rig.settings.insert("tmdbToken", "  plain-tok \n");
  rig.memory->setFailing(true);
  test::startLogCapture({QString()});
  TmdbConfig config = rig.read();
  const QStringList lines = test::takeLogLines();
  test::stopLogCapture();
  // Both warnings of fromSettings contain these words, so this proves that a store failure was
  // logged, not which one.
  EXPECT_FALSE(lines.filter("secure store failed").isEmpty());
  // The log must not reveal the token, whichever step failed.
  EXPECT_TRUE(lines.filter("plain-tok").isEmpty()) << lines.join("\n").toStdString();
  // The store refused: the token still serves, and the plain copy stays for the next try.
  EXPECT_EQ(config.token, "plain-tok");
  EXPECT_FALSE(config.cloud);
  EXPECT_EQ(rig.settings.value("tmdbToken"), "  plain-tok \n");

  rig.memory->setFailing(false);
  config = rig.read();
  EXPECT_EQ(config.token, "plain-tok");
  EXPECT_EQ(rig.memory->entries().value("environment.test.metadata.tmdbToken"), "plain-tok");
  // The fallback "absent" tells a setting that was emptied from one that was removed: the move
  // writes an empty text and leaves the key in place.
  EXPECT_EQ(rig.settings.value("tmdbToken", "absent"), "");

  // The plain setting is empty by now, so this token can only come from the store.
  config = rig.read();
  EXPECT_EQ(config.token, "plain-tok");
  EXPECT_FALSE(config.cloud);
}

// The move against a real gnome-keyring and a real configuration database.
TEST(TmdbConfigKeyring, APlainTokenSettingMovesIntoTheSystemKeyring) {
  // Outside a keyring session the test starts itself again inside one and judges that run by its
  // exit code and output. GoogleTest also exits with 0 when a filter matches nothing, hence the
  // look for one passed test; a second test in this suite would change that number.
  if (!test::inKeyringSession()) {
    QByteArray output;
    const int code = test::runInKeyringSession(QStringLiteral("TmdbConfigKeyring.*"), &output);
    EXPECT_EQ(code, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return;
  }
  test::MetadataLibrary library;
  library.store->setSetting("tmdbToken", "keyring-tok");
  auto keyring = std::make_shared<platform::KeychainSecureStorage>(QStringLiteral("CinderluxTest"));
  const SystemSourceSecureStore secure(
      keyring, [](const QString& key) { return QStringLiteral("environment.test.") + key; });
  auto reader = [&](const QString& key, const QString& fallback) {
    return library.store->setting(key, fallback);
  };
  auto writer = [&](const QString& key, const QString& value) {
    library.store->setSetting(key, value);
  };
  const TmdbConfig config = test::run(TmdbConfig::fromSettings(reader, writer, secure));
  EXPECT_EQ(config.token, "keyring-tok");
  EXPECT_FALSE(config.cloud);
  EXPECT_EQ(library.store->setting("tmdbToken", "absent"), "");
  // Reads through the keyring object itself, past the prefixing wrapper, to check the full key.
  EXPECT_EQ(test::run(keyring->read("environment.test.metadata.tmdbToken")), "keyring-tok");
  // Read again, the token comes from the keyring alone.
  const TmdbConfig again = test::run(TmdbConfig::fromSettings(reader, writer, secure));
  EXPECT_EQ(again.token, "keyring-tok");
}

}  // namespace
}  // namespace cdl
