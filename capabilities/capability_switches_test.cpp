/*
 * Checks how source-write grants are kept, from the switches object down to the stored row. The
 * first two tests open a configuration database in a temporary directory, change grants through
 * the switches and then read the row with storedPolicy, so the object under test does not vouch
 * for its own writes. Two services over one directory stand for two windows. The last test leaves
 * the database out and covers the in-memory behaviour.
 */
#include "capabilities/capability_switches.h"

#include "core/capabilities/plugin_exception.h"
#include "data/configuration/configuration_database.h"
#include "data/sources/config/source_configuration_service.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

// Reads the row outside the classes under test. The sqlite3 command line joins columns with "|",
// so one comparison covers both document and revision: "...|3" means revision 3.
QString storedPolicy(const QString& dir) {
  return test::sqlite3CliQuery(
      dir + "/configuration.sqlite3",
      "SELECT value_json, revision FROM settings WHERE namespace='plugins' AND key='policy';");
}

TEST(CapabilitySwitches, PolicyDocumentRoundTripsWithSortedIdsAndRevisions) {
  QTemporaryDir dir = test::makeTempDir();
  SourceConfigurationService service(ConfigurationDatabase::openAt(dir.path()));
  CapabilitySwitches switches(configurationSwitchStoreFactory([&] { return &service; }));
  int notified = 0;
  QObject::connect(&switches, &CapabilitySwitches::changed, [&] { ++notified; });

  // First use writes the default document.
  EXPECT_EQ(switches.revision(), 1);
  EXPECT_EQ(storedPolicy(dir.path()), "{\"version\":1,\"sourceWriteGrants\":[]}|1");

  switches.setSourceWrite("b", true);
  switches.setSourceWrite("a", true);
  EXPECT_EQ(storedPolicy(dir.path()), "{\"version\":1,\"sourceWriteGrants\":[\"a\",\"b\"]}|3");
  switches.setSourceWrite("a", true);  // already granted: still a new revision
  EXPECT_EQ(switches.revision(), 4);
  switches.setSourceWrite("b", false);
  EXPECT_EQ(storedPolicy(dir.path()), "{\"version\":1,\"sourceWriteGrants\":[\"a\"]}|5");
  // Four setSourceWrite calls give four signals, including the repeated grant of "a". The first
  // read, which created the row, is not among them: revision 1 plus four writes makes 5.
  EXPECT_EQ(notified, 4);

  // Reading back: ids sorted, revision from the row; "version" is not looked at.
  CapabilitySwitchState read = CapabilitySwitchState::fromJson(
      Json::parse(R"({"version": 9, "sourceWriteGrants": ["z", "m"]})"), 7);
  EXPECT_EQ(dumpJson(read.toJson()), "{\"version\":1,\"sourceWriteGrants\":[\"m\",\"z\"]}");
  EXPECT_EQ(read.revision, 7);
  // A null list reads as no grants instead of failing.
  EXPECT_TRUE(CapabilitySwitchState::fromJson(Json::parse(R"({"sourceWriteGrants": null})"), 1)
                  .sourceWriteGrants.empty());
}

TEST(CapabilitySwitches, AStaleWindowGetsTheConflictAndSucceedsAfterReload) {
  QTemporaryDir dir = test::makeTempDir();
  SourceConfigurationService first(ConfigurationDatabase::openAt(dir.path()));
  SourceConfigurationService second(ConfigurationDatabase::openAt(dir.path()));
  CapabilitySwitches one(configurationSwitchStoreFactory([&] { return &first; }));
  CapabilitySwitches two(configurationSwitchStoreFactory([&] { return &second; }));
  EXPECT_EQ(one.revision(), 1);
  EXPECT_EQ(two.revision(), 1);
  one.setSourceWrite("a", true);
  // The row is now at revision 2 while this object still holds 1, so its write is refused.
  const PluginException conflict = test::pluginError([&] { two.setSourceWrite("b", true); });
  EXPECT_EQ(conflict.code(), "conflict");
  EXPECT_EQ(conflict.message(), "Settings were changed in another window. Please reload.");
  EXPECT_FALSE(conflict.retryable());
  // A refused write must leave the held revision and grants as they were.
  EXPECT_EQ(two.revision(), 1);
  EXPECT_TRUE(two.state().sourceWriteGrants.empty());
  EXPECT_EQ(storedPolicy(dir.path()), "{\"version\":1,\"sourceWriteGrants\":[\"a\"]}|2");
  // Reloading picks up revision 2 with the grant of "a". The next write therefore keeps "a", adds
  // "b" and becomes revision 3.
  two.reload();
  two.setSourceWrite("b", true);
  EXPECT_EQ(storedPolicy(dir.path()), "{\"version\":1,\"sourceWriteGrants\":[\"a\",\"b\"]}|3");
}

TEST(CapabilitySwitches, WithoutAConfigurationServiceGrantsLiveInMemory) {
  CapabilitySwitches switches;
  EXPECT_EQ(switches.revision(), 0);
  switches.setSourceWrite("a", true);
  EXPECT_EQ(switches.revision(), 1);
  switches.setSourceWrite("b", true);
  EXPECT_EQ(switches.revision(), 2);
  EXPECT_EQ(switches.state().sourceWriteGrants, (std::set<QString>{"a", "b"}));
  EXPECT_TRUE(switches.enabled("asr.whisper"));
  EXPECT_TRUE(switches.isOn("anything.unknown"));

  MemorySwitchStore store;
  store.write(CapabilitySwitchState{});
  // The same default state is accepted once and refused the second time, so the memory store
  // rejects repeated writes too.
  EXPECT_THROW(store.write(CapabilitySwitchState{}), PluginException);
}

}  // namespace
}  // namespace cdl
