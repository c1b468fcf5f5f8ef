/*
 * Checks the cleaning of device facts against exact registration JSON and exact lengths, then
 * checks the cached descriptor of the running system. The first test uses only made-up facts,
 * while the second reads the real system and expects a Linux build.
 */
#include "data/sync/device_descriptor.h"

#include <gtest/gtest.h>

#include "tests/support/qt_printers.h"

namespace cdl {
namespace {

// Each table row pairs raw facts with the JSON they must give. Rows whose result is too long to
// spell out hold a null registration, are skipped by the loop and are checked by index below it,
// so a row added or moved before them means changing those indexes.
TEST(DeviceDescriptor, FactsAreCleanedIntoTheRegistration) {
  const QString longName = QString(120, QLatin1Char('n'));
  const QString cut = QString(100, QLatin1Char('n'));
  // A name whose 100th code unit opens a surrogate pair is cut before the pair.
  const QString pairAtEnd = QString(99, QLatin1Char('p')) + QString::fromUtf8("😀x");
  struct DescriptorCase {
    const char* what;
    DeviceFacts facts;
    const char* registration;
  };
  const DescriptorCase cases[] = {
      {"all known",
       {"linux", "  den  ", "Debian GNU/Linux 12 (bookworm)", std::nullopt, "1.4.0"},
       R"j({"name":"den","platform":"linux","model":"den",)j"
       R"j("os_version":"Debian GNU/Linux 12 (bookworm)","app_version":"1.4.0"})j"},
      {"120-character computer name",
       {"linux", longName, std::nullopt, std::nullopt, std::nullopt},
       nullptr},
      {"blank computer name",
       {"linux", "   ", "Windows 11 Pro", "23H2", std::nullopt},
       R"j({"name":"Cinderlux linux","platform":"linux","os_version":"Windows 11 Pro 23H2"})j"},
      {"no computer name",
       {"windows", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       R"j({"name":"Cinderlux windows","platform":"windows"})j"},
      {"empty display version",
       {"linux", "box", " Fedora 40 ", "", std::nullopt},
       R"j({"name":"box","platform":"linux","model":"box","os_version":"Fedora 40"})j"},
      {"blank product name",
       {"linux", "box", " ", "23H2", " "},
       R"j({"name":"box","platform":"linux","model":"box","os_version":"23H2"})j"},
      {"long OS and version",
       {"linux", "box", QString(70, QLatin1Char('o')), std::nullopt, QString(50, QLatin1Char('v'))},
       nullptr},
  };
  for (const DescriptorCase& c : cases) {
    const DeviceDescriptor descriptor = DeviceDescriptor::fromFacts(c.facts);
    // Comparing the dumped text also pins the order of the fields and the absence of unknown ones.
    if (c.registration) {
      EXPECT_EQ(dumpJson(descriptor.registration()), QString::fromUtf8(c.registration)) << c.what;
    }
  }
  // Row 1 has the 120-unit computer name; both name and model must be cut to 100.
  const DeviceDescriptor longOne = DeviceDescriptor::fromFacts(cases[1].facts);
  EXPECT_EQ(longOne.name, cut);
  EXPECT_EQ(longOne.model, cut);
  // Row 6 has an OS text of 70 units and a version of 50, cut to 60 and 40.
  const DeviceDescriptor lengths = DeviceDescriptor::fromFacts(cases[6].facts);
  EXPECT_EQ(lengths.osVersion->size(), 60);
  EXPECT_EQ(lengths.appVersion->size(), 40);
  const DeviceDescriptor pair =
      DeviceDescriptor::fromFacts({"linux", pairAtEnd, std::nullopt, std::nullopt, std::nullopt});
  // The input has 99 letters, a two-unit emoji and an x, 102 units in all. A plain cut at 100
  // would keep half the emoji, so 99 remain.
  EXPECT_EQ(pair.name, QString(99, QLatin1Char('p')));
}

TEST(DeviceDescriptor, ThisSystemDescribesItselfOnce) {
  const DeviceDescriptor& current = DeviceDescriptor::current();
  // Equal addresses show that the second call returns the cached object, not an equal copy.
  EXPECT_EQ(&current, &DeviceDescriptor::current());
  EXPECT_EQ(current.platform, "linux");
  EXPECT_FALSE(current.name.isEmpty());
  EXPECT_LE(current.name.size(), 100);
  const OrderedJson fields = current.registration();
  EXPECT_EQ(fields.begin().key(), "name");
  EXPECT_EQ(fields["platform"], "linux");
}

}  // namespace
}  // namespace cdl
