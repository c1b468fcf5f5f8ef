/*
 * Drives the real view, source manager and remote access service against a fake platform. A test
 * calls joinSpace() if it needs a session, then makeSources(), then open(), which waits for the
 * view's first load to finish. The helpers find rows by object name and let queued events run
 * first, because the view replaces its widgets at each rebuild.
 */
#include "features/settings/connector_connection_details.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>

#include "capabilities/sources/remote_access_service.h"
#include "capabilities/sources/source_manager.h"
#include "data/configuration/configuration_database.h"
#include "data/library/library_database.h"
#include "data/sources/common/remote_path_lease.h"
#include "data/sources/config/source_configuration_service.h"
#include "tests/support/relay_fixture.h"
#include "tests/support/ui_host.h"
#include "ui/adaptive/app_page.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/settings_section.h"
#include "ui/theme/settings_list_view.h"

namespace cdl {
namespace {

using namespace std::chrono_literals;
using test::PlatformFault;
using test::run;

const QByteArray kDetailsConfigPath = "/v1/remote-access/app/config";

// A node as the profile lists it: "east" becomes "Node east" at east.relay.example.org, port 443,
// the values the tests look for later.
Json detailsNode(const std::string& id, int sortOrder) {
  return {{"nodeId", id},
          {"name", "Node " + id},
          {"status", "enabled"},
          {"sortOrder", sortOrder},
          {"host", id + ".relay.example.org"},
          {"port", 443},
          {"tlsServerName", id + ".relay.example.org"}};
}

// Replaces the real latency probe: "west" fails, any other node takes 37,900 microseconds. The
// view shows that as 37 ms, so the value is cut down, not rounded up to 38.
QCoro::Task<std::chrono::microseconds> fixedProbe(Json node) {
  if (node["nodeId"] == "west") throw std::runtime_error("unreachable");
  co_return std::chrono::microseconds(37'900);
}

class ConnectionDetailsTest : public ::testing::Test {
 protected:
  void SetUp() override { setRemoteTransport(nullptr); }
  void TearDown() override {
    // The view goes first because it uses the manager; sources_ is null if the test did not call
    // makeSources().
    host_.reset();
    if (sources_) run(sources_->dispose());
  }

  // A source manager whose remote access service is the real one on the fake platform.
  void makeSources() {
    SourceManagerOptions options;
    const QString path = fixture_.dir.path();
    // The path is captured by value, as the manager may call these functions after makeSources()
    // has returned.
    options.openConfiguration = [path] {
      return std::make_unique<SourceConfigurationService>(ConfigurationDatabase::openAt(path));
    };
    options.openLibrary = [path] { return LibraryDatabase::openIn(path); };
    options.secureStorage = fixture_.secure;
    options.capture = [](QString, OrderedJson) {};
    RemoteAccessServiceOptions remote;
    remote.origin = fixture_.platform.origin();
    remote.secureStorage = fixture_.secure;
    remote.engine = fixture_.engine;
    // Long enough that no timed refresh falls into a test, where it would upset the request count.
    remote.refreshInterval = 1h;
    options.remoteAccess = [remote](SourceConfigurationService& configuration) {
      return std::make_shared<RemoteAccessService>(configuration.database(), remote);
    };
    sources_ = std::make_unique<SourceManager>(options);
  }
  // A device session in a space whose profile has two nodes and two services.
  QString joinSpace() {
    auto client = fixture_.client(QStringLiteral("sync_space"));
    const QString space = fixture_.createSpace(*client);
    // svc_nas has no name or connectorName, which covers a service with those fields left out.
    fixture_.platform.setProfileExtra(space,
                                      {{"nodes", {detailsNode("east", 1), detailsNode("west", 2)}},
                                       {"services",
                                        {{{"serviceId", "svc_jf"},
                                          {"remotePort", 8096},
                                          {"name", "Jellyfin"},
                                          {"connectorName", "Home"}},
                                         {{"serviceId", "svc_nas"}, {"remotePort", 445}}}}});
    return space;
  }
  // Each call drops the old window and makes a new view, so expanded_ and the dialog override
  // start from their defaults. It checks with EXPECT because ASSERT needs a function that returns
  // void.
  ConnectorConnectionDetails* open(Brightness b = Brightness::Light, const QString& locale = "en") {
    host_.reset();
    host_ = std::make_unique<test::UiHost>(b, locale);
    host_->resize(720, 900);
    view_ = new ConnectorConnectionDetails(sources_.get());
    auto* list = new SettingsListView;
    list->addChild(view_);
    host_->showPage(new AppPage(QStringLiteral("Connection details and diagnostics"), list,
                                {QStringLiteral("settings_detail")}));
    EXPECT_TRUE(test::waitUntil([this] { return view_->loaded() && !view_->busy(); }));
    return view_;
  }
  // remoteService() gives a temporary shared_ptr, so the raw pointer depends on another owner,
  // such as the open view, to stay valid.
  RemoteAccessService* service() {
    return dynamic_cast<RemoteAccessService*>(run(sources_->remoteService()).get());
  }
  template <typename W = QWidget>
  W* find(const QString& name) {
    // Lets a queued rebuild happen first; a pointer found earlier may belong to widgets that have
    // been replaced.
    QApplication::processEvents();
    return view_->findChild<W*>(name);
  }
  // Gives an empty string both for a missing row and for a row without a description.
  QString description(const QString& row) {
    auto* found = find<SettingsRow>(row);
    return found && found->descriptionView() ? found->descriptionView()->text() : QString();
  }
  void tap(const QString& name) {
    auto* row = find<SettingsRow>(name);
    ASSERT_NE(row, nullptr) << name.toStdString();
    test::click(row);
  }

  test::RelayFixture fixture_;
  std::unique_ptr<SourceManager> sources_;
  std::unique_ptr<test::UiHost> host_;
  ConnectorConnectionDetails* view_ = nullptr;
};

// No joinSpace() here, so the service has no session and the four parts that need one are absent.
TEST_F(ConnectionDetailsTest, WithoutASessionOnlyTheStatusLineShows) {
  makeSources();
  open();
  EXPECT_EQ(find("relay-platform-no-profile"), nullptr);
  EXPECT_EQ(find("remote-hidden-sources"), nullptr);
  EXPECT_EQ(find("relay-platform-refresh"), nullptr);
  EXPECT_EQ(find("remote-connection-details"), nullptr);
  EXPECT_NE(find("connection-details-status"), nullptr);
}

TEST_F(ConnectionDetailsTest, TheNodeRowShowsTheTestedLatencyAndWhoChoseIt) {
  joinSpace();
  makeSources();
  open();
  ASSERT_TRUE(test::waitUntil([&] { return find("remote-connection-details") != nullptr; }));
  tap("remote-connection-details");
  // Two nodes, none reported ready by the Connector: the first one, waiting.
  EXPECT_EQ(description("relay-platform-node"),
            "Node east · Waiting for your Connector to report its node");
  EXPECT_EQ(find<AppText>("remote-hidden-sources-count")->text(), "0");

  // Called on the service directly, so run() does not rebuild the view afterwards; the two taps
  // below do.
  run(service()->testPlatformNodes(fixedProbe));
  tap("remote-connection-details");
  tap("remote-connection-details");  // shut and open again: built with the latencies
  EXPECT_EQ(description("relay-platform-node"),
            "Node east · 37 ms · Waiting for your Connector to report its node");
  EXPECT_EQ(description("remote-server"), "east.relay.example.org:443");
  EXPECT_EQ(description("remote-credentials"), "Saved in system secure storage");
  // No source is configured, so no service has a user.
  EXPECT_EQ(description("remote-proxy-svc_nas"), "Not used by any source");
  EXPECT_EQ(find<AppText>("remote-proxy-port-svc_jf")->text(), "Port 8096");
  EXPECT_NE(find<QAbstractButton>("relay-platform-test"), nullptr);
  // The uuid is never shown anywhere in the view.
  const QString uuid = service()->profile()->uuid();
  // Covers what the AppText widgets hold at this moment, with the details open.
  for (AppText* shown : view_->findChildren<AppText*>())
    EXPECT_FALSE(shown->text().contains(uuid)) << shown->text().toStdString();
}

// The co_return is not reached but makes this a coroutine: the exception is kept in the task and
// comes out where run() awaits it.
QCoro::Task<void> detailsDialogThatFails() {
  throw std::runtime_error("No dialog host for the hidden sources");
  co_return;
}

// A failure the view has no words of its own for is said in a sentence of the user's language;
// the exception's English text is for the log only.
TEST_F(ConnectionDetailsTest, AFailureWithoutItsOwnTextIsSaidInTheUsersLanguage) {
  joinSpace();
  makeSources();
  for (const auto& [locale, sentence] : {std::pair{"en", "This could not be completed. Try again."},
                                         std::pair{"zh_Hant", "未能完成，請再試一次。"}}) {
    test::ScopedLocale scoped(locale);
    open(Brightness::Light, locale);
    // Set after open(), which makes a new view for each locale.
    view_->setHiddenSourcesDialog(detailsDialogThatFails);
    ASSERT_TRUE(test::waitUntil([&] { return find("remote-hidden-sources") != nullptr; }));
    tap("remote-hidden-sources");
    QStringList shown;
    // Waits for the end of the action and for the sentence together, since the status line shows
    // the loading text in between.
    ASSERT_TRUE(test::waitUntil([&] {
      shown.clear();
      for (AppText* text : view_->findChildren<AppText*>()) shown << text->text();
      return !view_->busy() && shown.contains(QString::fromUtf8(sentence));
    })) << shown.join(" | ").toStdString();
    EXPECT_TRUE(shown.filter("No dialog host").isEmpty());
  }
}

TEST_F(ConnectionDetailsTest, TwoQuickRefreshTapsRunOneRefresh) {
  joinSpace();
  makeSources();
  open();
  ASSERT_TRUE(test::waitUntil([&] { return service()->profile() != nullptr; }));
  ASSERT_TRUE(test::waitUntil([&] { return !view_->busy(); }));
  // Requests made while the view was loading are dropped, so the counts below start from zero.
  fixture_.platform.clearLog();
  // The answer is held back, which keeps the first refresh running while the second tap is made.
  fixture_.platform.fault("GET", kDetailsConfigPath,
                          PlatformFault::held(PlatformFault::Delivery::stallHead));
  auto* refresh = find<QAbstractButton>("relay-platform-refresh");
  ASSERT_NE(refresh, nullptr);
  test::click(refresh);
  // No wait is needed: run() sets busy_ within the click.
  ASSERT_TRUE(view_->busy());
  // Found again because the click rebuilt the view with a new, disabled button.
  auto* again = find<QAbstractButton>("relay-platform-refresh");
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->isEnabled());
  test::click(again);
  ASSERT_TRUE(
      test::waitUntil([&] { return fixture_.platform.count("GET", kDetailsConfigPath) == 1; }));
  fixture_.platform.releaseHeld();
  ASSERT_TRUE(test::waitUntil([&] { return !view_->busy(); }));
  // Checked again after the release, so that a second request sent late would show up.
  EXPECT_EQ(fixture_.platform.count("GET", kDetailsConfigPath), 1);

  // A failed refresh shows its code twice: the row and the status line.
  fixture_.platform.fault("GET", kDetailsConfigPath, PlatformFault::error(409, "profile_conflict"));
  test::click(find<QAbstractButton>("relay-platform-refresh"));
  ASSERT_TRUE(test::waitUntil([&] { return !view_->busy() && view_->error(); }));
  // The prefix is the view's own text; the code comes from the platform's 409 answer.
  EXPECT_EQ(*view_->error(), "Platform request failed: profile_conflict");
  EXPECT_NE(find("relay-platform-error"), nullptr);
}

TEST_F(ConnectionDetailsTest, ScreenshotsInBothLanguagesAndThemes) {
  joinSpace();
  makeSources();
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    for (const Brightness b : {Brightness::Light, Brightness::Dark}) {
      open(b, locale);
      ASSERT_TRUE(test::waitUntil([&] { return service()->profile() != nullptr; }));
      // Probed before the details are opened, so the rebuild from that tap shows the latency.
      run(service()->testPlatformNodes(fixedProbe));
      ASSERT_TRUE(test::waitUntil([&] { return find("remote-connection-details") != nullptr; }));
      tap("remote-connection-details");
      ASSERT_NE(find("remote-server"), nullptr);
      const QString node = description("relay-platform-node");
      // Stops before the unit, which is a translated text.
      EXPECT_TRUE(node.startsWith("Node east · 37 ")) << node.toStdString();
      if (locale == "zh_Hant") {
        EXPECT_EQ(find<SettingsRow>("relay-platform-node")->label(), "中繼節點");
        EXPECT_TRUE(node.endsWith("正在等待你的 Connector 回報其節點"));
      }
      EXPECT_EQ(test::controlsWithoutNames(view_), QStringList{});
      // Gives four file names, from connection_details_en_light to
      // connection_details_zh_Hant_dark.
      const QString suffix =
          locale + (b == Brightness::Light ? QStringLiteral("_light") : QStringLiteral("_dark"));
      EXPECT_TRUE(test::screenshot(host_.get(), "connection_details_" + suffix));
    }
  }
}

}  // namespace
}  // namespace cdl
