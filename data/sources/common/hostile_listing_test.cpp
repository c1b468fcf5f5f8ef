// Listings from servers that answer without end, nest without end or never finish paging: each
// fails with a text naming its limit while the process stays small.
#include <gtest/gtest.h>

#include "data/sources/common/listing_answer.h"
#include "data/sources/ftp/ftp_plugin.h"
#include "data/sources/s3/s3_plugin.h"
#include "data/sources/webdav/webdav_plugin.h"
#include "tests/support/hostile_script.h"
#include "tests/support/plugin_errors.h"
#include "tests/support/test_support.h"

namespace cdl::sources {
namespace {

using namespace std::chrono_literals;

// The id has to equal the instance that browseRoot() puts into its context, since checkOwnership()
// refuses a call whose two ids differ.
SourceConfig config(SourceKind kind, const QString& address) {
  SourceConfig c;
  c.id = "hostile";
  c.kind = kind;
  c.name = "hostile";
  c.address = address;
  c.requestTimeoutSeconds = 60;
  return c;
}

// Hands on the plugin's own task for the first 50 entries, so the plugin must live until the
// caller has run that task to its end.
QCoro::Task<BrowseResult> browseRoot(RemoteFilePlugin& plugin) {
  return plugin.browse(BrowseRequest{std::nullopt, std::nullopt, 0, 50},
                       CallContext::forInstance("hostile"));
}

QStringList names(const BrowseResult& result) {
  QStringList out;
  // The slash lets one string list check names, order and the folder flag together.
  for (const SourceEntry& e : result.entries) out << e.name + (e.isFolder ? "/" : "");
  return out;
}

// The peak resident size of this process (the servers are processes of their own).
void expectSmallProcess() {
  // A peak never falls, so whatever ran earlier in this process counts towards it too.
  const qint64 peak = cdl::test::peakResidentBytes();
  ::testing::Test::RecordProperty("peakResidentBytes", std::to_string(peak));
  // Sanitizers add memory of their own, so in such builds the figure is recorded but not judged.
  if (cdl::test::sanitizedBuild()) return;
  // Without this, a reading of 0 would pass the upper bound with nothing measured.
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 100LL << 20);
}

// The English ListingTooLarge text with 16 MiB, from 16 * 1024 * 1024 >> 20. A change to
// kMaxListingBytes or to the wording has to be repeated here.
const QString kTooLarge = QStringLiteral("The server's folder listing is larger than 16 MiB.");

TEST(HostileListings, WebDavAnswersAreCappedNestingIsBoundedAndTextIsHeldOnce) {
  struct Case {
    QStringList server;
    QString code;  // empty: the listing succeeds
    QString message;
  };
  // The last case must succeed: 4 MB is below the 16 MiB cap, and 60 is below both XML limits. It
  // serves the size check at the end, because a copy of the text held for each of the 60 elements
  // would come to about 240 MB, well over the 100 MiB allowed.
  const std::vector<Case> cases = {
      {{"endless-propfind"}, "quotaExceeded", kTooLarge},
      {{"deep-propfind", "1000000"},
       "quotaExceeded",
       "The server's folder listing nests deeper than 64 levels or holds more than 100000 "
       "elements."},
      {{"text-propfind", "60", "4"}, "", ""},  // 4 MB of text inside 60 elements
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.join(' ').toStdString());
    cdl::test::HostileScript server("hostile_server", c.server);
    // Stops the test with the script's own error output, before an address with port 0 is used.
    ASSERT_NE(server.port(), 0) << server.errors().toStdString();
    WebDavPlugin plugin(
        config(SourceKind::webdav, QStringLiteral("http://127.0.0.1:%1/dav").arg(server.port())),
        QString());
    if (c.code.isEmpty()) {
      EXPECT_EQ(names(cdl::test::run(browseRoot(plugin))), QStringList{"a.mkv"});
    } else {
      const PluginException e = cdl::test::pluginError(browseRoot(plugin));
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message(), c.message);
    }
    // The server is declared before the plugin, so it is still there during this call and is
    // destroyed after the plugin.
    cdl::test::run(plugin.dispose());
  }
  expectSmallProcess();
}

TEST(HostileListings, S3ListingsAreCappedInSizeEntriesPagesAndTime) {
  struct Case {
    QStringList server;
    int pages;
    std::chrono::milliseconds time;
    QString message;
  };
  // The first two cases keep the plugin's default limits; 100001 is one entry more than
  // kMaxListingEntries. The last two use the same script and make a different limit trip first: 20
  // pages with a generous 600 s, then a million pages with only 1.5 s. Either way the text names
  // both limits.
  const std::vector<Case> cases = {
      {{"endless-s3"}, S3Plugin::kMaxListingPages, S3Plugin::kMaxListingTime, kTooLarge},
      {{"many-s3", "100001"},
       S3Plugin::kMaxListingPages,
       S3Plugin::kMaxListingTime,
       "The server's folder listing holds more than 100000 entries."},
      {{"truncated-s3"},
       20,
       600s,
       "The server's folder listing went on past 20 pages or 600 seconds."},
      {{"truncated-s3"},
       1'000'000,
       1500ms,
       "The server's folder listing went on past 1000000 pages or 1.5 seconds."},
  };
  for (const Case& c : cases) {
    // The page count is added because two cases share the same script arguments.
    SCOPED_TRACE(c.server.join(' ').toStdString() + " " + std::to_string(c.pages));
    cdl::test::HostileScript server("hostile_server", c.server);
    ASSERT_NE(server.port(), 0) << server.errors().toStdString();
    S3Plugin plugin(
        config(SourceKind::s3, QStringLiteral("http://127.0.0.1:%1/media").arg(server.port())),
        QString());
    // Has to precede the browse, which is to run under these limits.
    plugin.setListingLimits(c.pages, c.time);
    const PluginException e = cdl::test::pluginError(browseRoot(plugin));
    EXPECT_EQ(e.code(), "quotaExceeded");
    EXPECT_EQ(e.message(), c.message);
    cdl::test::run(plugin.dispose());
  }
  expectSmallProcess();
}

// The inner block ends the first server and plugin before the second pair starts under the same
// names.
TEST(HostileListings, FtpListingsAreCappedAndLinesWithoutFactsOrWithControlsAreNoEntries) {
  {
    cdl::test::HostileScript server("hostile_server", {"ftp", "endless"});
    ASSERT_NE(server.port(), 0) << server.errors().toStdString();
    FtpPlugin plugin(
        config(SourceKind::ftp, QStringLiteral("ftp://127.0.0.1:%1").arg(server.port())),
        QString());
    const PluginException e = cdl::test::pluginError(browseRoot(plugin));
    EXPECT_EQ(e.code(), "quotaExceeded");
    EXPECT_EQ(e.message(), kTooLarge);
    cdl::test::run(plugin.dispose());
  }
  expectSmallProcess();

  cdl::test::HostileScript server("hostile_server", {"ftp", "nofacts"});
  ASSERT_NE(server.port(), 0) << server.errors().toStdString();
  FtpPlugin plugin(config(SourceKind::ftp, QStringLiteral("ftp://127.0.0.1:%1").arg(server.port())),
                   QString());
  // An exact match, so an entry made from any other line the script sends would fail it. The
  // folder comes first, in the order sortEntries() gives.
  EXPECT_EQ(names(cdl::test::run(browseRoot(plugin))), (QStringList{"Films/", "good.mkv"}));
  cdl::test::run(plugin.dispose());
}

}  // namespace
}  // namespace cdl::sources
