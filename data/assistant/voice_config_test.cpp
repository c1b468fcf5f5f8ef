/*
 * Exercises the voice settings against a real configuration database in a temporary directory and
 * an in-memory secure store. The tests drive the coroutines to their end with test::run, then look
 * at the row and the key separately, because a save touches both and a failure must not leave them
 * out of step. Endpoint cleaning and validation are checked with tables of cases.
 */
#include "data/assistant/voice_config.h"

#include <gtest/gtest.h>

#include "core/util/format_error.h"
#include "data/configuration/configuration_database.h"
#include "data/storage/server_environment.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/test_support.h"

namespace cdl::assistant {
namespace {

// Member order matters: the database is opened inside `dir`, and `settings` refers to `db` and
// `secure`. Destruction runs in reverse, so the database goes before its directory.
class VoiceSettingsTest : public ::testing::Test {
 protected:
  QTemporaryDir dir = test::makeTempDir();
  sql::Database db = ConfigurationDatabase::openAt(dir.path());
  platform::MemorySecureStorage secure;
  VoiceSettings settings{db, secure};
  // Spelled out instead of using kKeyEntry, so a changed entry name, which would orphan keys
  // already stored, makes the tests fail.
  const QString entry = ServerEnvironment::secureKey(QStringLiteral("assistant.voice.apiKey"));

  // Reads past VoiceSettings::load, which turns a missing row into the defaults; here it shows as
  // null.
  Json row() { return ConfigurationDatabase::readSetting(db, "assistant", "voice"); }
  static VoiceConfig local(const QString& endpoint, const QString& model = "whisper-1") {
    // Filled by position, so this depends on the order of VoiceConfig's members; false selects the
    // user's own endpoint.
    return VoiceConfig{false, endpoint, model};
  }
};

TEST_F(VoiceSettingsTest, NothingStoredGivesCloudWithTheDefaultEndpointAndModel) {
  const VoiceConfig config = settings.load();
  EXPECT_TRUE(config.usePlatform);
  EXPECT_EQ(config.endpoint, VoiceConfig::defaultEndpoint());
  EXPECT_TRUE(config.endpoint.endsWith("/v1"));
  EXPECT_EQ(config.model, "whisper-1");
  EXPECT_EQ(test::run(settings.key()), QString());
  // A row that is no object reads as the defaults; one without its texts is refused.
  ConfigurationDatabase::writeSetting(db, "assistant", "voice", Json::array());
  EXPECT_EQ(settings.load(), VoiceConfig{});
  ConfigurationDatabase::writeSetting(db, "assistant", "voice", Json{{"usePlatform", false}});
  EXPECT_THROW(settings.load(), FormatError);
  ConfigurationDatabase::writeSetting(
      db, "assistant", "voice", Json{{"usePlatform", "yes"}, {"endpoint", "e"}, {"model", "m"}});
  // The text "yes" is no boolean and reads as false, while the two texts keep the row acceptable.
  EXPECT_FALSE(settings.load().usePlatform);
}

// The cases pin the order of the steps: blanks, then trailing slashes, then the suffix. The
// doubled suffix shows that it is cut once, not repeatedly.
TEST_F(VoiceSettingsTest, EndpointsAreCleanedToTheirBaseAddress) {
  const QList<std::pair<QString, QString>> cases{
      {" https://h/v1/audio/transcriptions/ ", "https://h/v1"},
      {"https://h/v1///", "https://h/v1"},
      {"https://h/v1/audio/transcriptions/audio/transcriptions",
       "https://h/v1/audio/transcriptions"},
      {"https://h/v1", "https://h/v1"},
  };
  for (const auto& [given, cleaned] : cases)
    EXPECT_EQ(VoiceConfig::normalizeEndpoint(given), cleaned) << given.toStdString();
}

TEST_F(VoiceSettingsTest, ValidationAcceptsHttpsAndLoopbackHttpOnly) {
  // One character over the longest accepted name; the last case below holds the other side of the
  // limit with 200.
  const QString longName(201, QLatin1Char('m'));
  const QList<std::tuple<QString, QString, bool>> cases{
      {"https://h/v1", "whisper-1", true},
      {"http://localhost:8080/v1", "whisper-1", true},
      {"http://LOCALHOST/v1", "whisper-1", true},
      {"http://127.0.0.1:9/v1", "whisper-1", true},
      {"http://example.org/v1", "whisper-1", false},
      {"https://user:pw@h/v1", "whisper-1", false},
      {"https://h/v1?x=1", "whisper-1", false},
      {"https://h/v1#f", "whisper-1", false},
      {"https://h/v1", "  ", false},
      {"https://h/v1", longName, false},
      {"https://h/v1", QString(200, QLatin1Char('m')), true},
  };
  // Besides plain http to a foreign host, the refused cases cover user details, a query, a
  // fragment and a blank model.
  for (const auto& [endpoint, model, accepted] : cases) {
    if (accepted)
      EXPECT_NO_THROW(local(endpoint, model).validate()) << endpoint.toStdString();
    else
      EXPECT_THROW(local(endpoint, model).validate(), FormatError) << endpoint.toStdString();
  }
  // The platform configuration judges the platform endpoint and its fixed model.
  EXPECT_NO_THROW((VoiceConfig{true, "http://example.org", ""}.validate()));
}

TEST_F(VoiceSettingsTest, LocalSaveNeedsAKeyAndKeepsAStoredOne) {
  try {
    // Two blanks trim to nothing, so save looks for a stored key, finds none and throws before it
    // writes anything.
    test::run(settings.save(local("https://h/v1"), "  "));
    FAIL() << "saved without a key";
  } catch (const FormatError& e) {
    EXPECT_EQ(e.message(), "missingKey");
  }
  EXPECT_TRUE(row().is_null());
  EXPECT_TRUE(secure.entries().isEmpty());

  // The blanks around the key are not stored.
  test::run(settings.save(local("https://h/v1"), " sk-1 "));
  EXPECT_EQ(secure.entries().value(entry), "sk-1");
  // An empty key is accepted now because "sk-1" is already stored; the endpoint and model change
  // while the key stays.
  test::run(settings.save(local("https://other/v1", "m2"), ""));
  EXPECT_EQ(secure.entries().value(entry), "sk-1");
  EXPECT_EQ(settings.load(), local("https://other/v1", "m2"));
  // The row holds exactly the three members, never the key.
  EXPECT_EQ(row(),
            (Json{{"usePlatform", false}, {"endpoint", "https://other/v1"}, {"model", "m2"}}));
  EXPECT_EQ(row().dump().find("sk-1"), std::string::npos);

  // Cloud with an empty key leaves the stored key alone.
  test::run(settings.save(VoiceConfig{true, "https://other/v1", "m2"}, ""));
  EXPECT_TRUE(settings.load().usePlatform);
  EXPECT_EQ(secure.entries().value(entry), "sk-1");
  // An invalid configuration writes nothing.
  EXPECT_THROW(test::run(settings.save(local("http://example.org/v1"), "sk-2")), FormatError);
  // Validation comes before the key is written, so "sk-2" did not replace "sk-1".
  EXPECT_EQ(secure.entries().value(entry), "sk-1");
}

TEST_F(VoiceSettingsTest, AFailedRowWritePutsThePreviousKeyBack) {
  // Refuses just the row with the key 'voice', both as an insert and as an update. The secure
  // store still works, so save gets as far as replacing the key and then has to undo it.
  db.exec(
      "CREATE TRIGGER refuse_voice_insert BEFORE INSERT ON settings WHEN NEW.key = 'voice' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
      "CREATE TRIGGER refuse_voice_update BEFORE UPDATE ON settings WHEN NEW.key = 'voice' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // No key before: the new one is removed again.
  EXPECT_ANY_THROW(test::run(settings.save(local("https://h/v1"), "sk-new")));
  // `previous` was empty, so the undo removes the entry and does not write an empty one.
  EXPECT_FALSE(secure.entries().contains(entry));
  // A key before: it is back in force.
  test::run(secure.write(entry, "sk-old"));
  // Here save reads "sk-old", writes "sk-new", fails on the row and writes "sk-old" back.
  EXPECT_ANY_THROW(test::run(settings.save(local("https://h/v1"), "sk-new")));
  EXPECT_EQ(secure.entries().value(entry), "sk-old");
  EXPECT_TRUE(row().is_null());
}

TEST_F(VoiceSettingsTest, ASecureStoreFailureFailsTheSave) {
  // The key step comes before the row, so an error there ends the save with the row still
  // unwritten.
  secure.setFailing(true);
  EXPECT_ANY_THROW(test::run(settings.save(local("https://h/v1"), "sk-1")));
  EXPECT_TRUE(row().is_null());
}

}  // namespace
}  // namespace cdl::assistant
