/*
 * Tests the web playback page against a real service object that reads from a fake catalog. show()
 * builds the service, the host window and the page, and turnOn() starts the service through the
 * page's own switch. Browsers are played by call(), pair() and play(), which hand requests
 * straight to the service's handler. The page updates itself from the event loop, so the tests
 * wait for a widget or text to appear, and use settled() to wait until the current action is over.
 */
#include "features/settings/web_playback_settings_page.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QTcpServer>

#include "capabilities/web_playback/web_playback_service.h"
#include "tests/support/fake_web_catalog.h"
#include "tests/support/ui_host.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_switch.h"
#include "ui/components/settings_section.h"

namespace cdl {
namespace {

class WebPlaybackSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    catalog_ = std::make_shared<test::FakeWebCatalog>();
    catalog_->stored = {"fs1", "fs2"};
    catalog_->addFile(dir_.path(), "m1", "fs1", "Movie.2019.mkv", QByteArray(1000, 'a'));
    // The markup in this file name and in the title below, like that in a device name later, must
    // reach the screen as literal characters.
    catalog_->addFile(dir_.path(), "m2", "fs2", "Show <b>bold</b>.webm", QByteArray(10, 'b'));
    catalog_->items["m2"].media.title = "<b>Not bold</b>";
  }
  void TearDown() override {
    // The page's window goes first, so no page is left to react while the service shuts down.
    // service_ is null when a test has already released it.
    host_.reset();
    if (service_) test::run(service_->shutdown());
  }
  void show(Brightness brightness = Brightness::Dark, const QString& locale = "en") {
    WebPlaybackService::Options options;
    // Read here once, so a test that wants a certain port sets port_ before show(). The default 0
    // lets the system pick a free one.
    options.port = port_;
    // Time comes from clock_, which lets a test jump ahead without waiting.
    options.now = [this] { return clock_.load(); };
    options.sweepPeriod = std::chrono::milliseconds(0);
    service_ = std::make_unique<WebPlaybackService>(catalog_, options);
    host_ = std::make_unique<test::UiHost>(brightness, locale);
    host_->resize(900, 1000);
    WebPlaybackSettingsPage::Options pageOptions;
    // Reads interfaces_ at each call, so a test can change the list and then press retry.
    pageOptions.listInterfaces = [this] { return interfaces_; };
    pageOptions.openUrl = [this](const QUrl& url) {
      opened_ = url;
      return true;
    };
    page_ = new WebPlaybackSettingsPage(service_.get(), pageOptions);
    host_->showPage(page_);
  }
  template <typename T = QWidget>
  T* w(const QString& name) {
    // Runs pending events first, so an update the page has scheduled can take effect before the
    // lookup. A null result means that the page has no such widget now, and tests use that to
    // check that a row is gone.
    QApplication::processEvents();
    return page_->findChild<T*>(name);
  }
  QString text(const QString& name) {
    auto* label = w<QLabel>(name);
    return label ? label->text() : QString();
  }
  bool settled() {
    return test::waitUntil([&] {
      // The action's coroutine needs the event loop to finish, so events are processed before
      // busy() is asked.
      QApplication::processEvents();
      return !page_->busy();
    });
  }
  void turnOn() {
    test::click(w("web-playback-toggle"));
    // A failed ASSERT leaves this helper only, not the test that called it. Both waits are needed:
    // the service can be running before the page's action has ended.
    ASSERT_TRUE(test::waitUntil([&] { return service_->running(); }));
    ASSERT_TRUE(settled());
  }
  // A browser's request straight into the service's handler.
  net::HttpResponse call(const QByteArray& method, const QByteArray& target,
                         const QByteArray& body = {}, const QByteArray& cookie = {}) {
    net::HttpRequest request;
    request.method = method;
    request.target = target;
    const QByteArray host = service_->address()->mid(7).toLatin1();
    request.headers = {{"Host", host}, {"Content-Type", "application/json"}, {"X-Cinderlux", "1"}};
    if (!cookie.isEmpty()) request.headers.append({"Cookie", "cdl_web=" + cookie});
    request.body = body;
    request.peer = QHostAddress(QStringLiteral("127.0.0.1"));
    return test::run(service_->handle(request));
  }
  QByteArray pair(const QString& device) {
    // Dereferences the pairing code, so the service has to be running with a code that has not
    // expired.
    const QByteArray body = QByteArray::fromStdString(Json{
        {"code", service_->pairingCode()->toStdString()},
        {"device", device.toStdString()}}.dump());
    const net::HttpResponse answer = call("POST", "/api/pair", body);
    for (const auto& [name, value] : answer.headers)
      if (name == "Set-Cookie") return value.mid(8, 64);
    // ASSERT macros need a function returning void, so the failure is recorded this way and an
    // empty cookie is returned.
    ADD_FAILURE() << "no cookie";
    return {};
  }
  void play(const QByteArray& cookie, const char* id) {
    const net::HttpResponse answer =
        call("POST", "/api/playback", QByteArray("{\"id\":\"") + id + "\"}", cookie);
    EXPECT_EQ(answer.status, 200) << answer.content.toStdString();
  }

  // Declared first and so destroyed last, after the catalog and the service that use its files.
  QTemporaryDir dir_ = test::makeTempDir();
  std::shared_ptr<test::FakeWebCatalog> catalog_;
  std::unique_ptr<WebPlaybackService> service_;
  std::unique_ptr<test::UiHost> host_;
  WebPlaybackSettingsPage* page_ = nullptr;
  QStringList interfaces_{"127.0.0.1"};
  quint16 port_ = 0;
  std::atomic<qint64> clock_ = 1'000'000'000;  // the server's threads read it too
  QUrl opened_;
};

TEST(WebPlaybackClock, FormatsHoursMinutesAndSeconds) {
  EXPECT_EQ(WebPlaybackSettingsPage::clock(0), "00:00:00");
  EXPECT_EQ(WebPlaybackSettingsPage::clock(3'723'000), "01:02:03");
  // 360000999 ms is 360000 s, exactly 100 hours: the hours grow to three digits and the 999 ms are
  // dropped.
  EXPECT_EQ(WebPlaybackSettingsPage::clock(360'000'999), "100:00:00");
}

TEST_F(WebPlaybackSettingsTest, WithoutAnInterfaceTheSwitchWaitsAndRetryFindsOne) {
  interfaces_.clear();
  show(Brightness::Light);
  // With no interface nothing is selected, and a stopped service cannot be switched on without a
  // selection.
  EXPECT_FALSE(w("web-playback-toggle")->isEnabled());
  ASSERT_NE(w("web-playback-retry"), nullptr);
  EXPECT_EQ(w<SettingsRow>("web-playback-interfaces")->descriptionView()->text(),
            "No private IPv4 interface found. Connect to a local network and retry.");
  EXPECT_TRUE(test::screenshot(host_.get(), "web_playback_no_interface_en_light"));
  interfaces_ = {"192.168.77.2", "10.0.0.5"};
  test::click(w("web-playback-retry"));
  // Retry loads the list at once, but the rows change on a later turn of the event loop, so the
  // combo box has to be waited for.
  ASSERT_TRUE(test::waitUntil([&] { return w("web-playback-interface") != nullptr; }));
  EXPECT_EQ(w<QComboBox>("web-playback-interface")->currentText(), "192.168.77.2");
  EXPECT_EQ(page_->selected(), QStringLiteral("192.168.77.2"));
  EXPECT_TRUE(w("web-playback-toggle")->isEnabled());
  EXPECT_TRUE(test::controlsWithoutNames(page_).isEmpty())
      << test::controlsWithoutNames(page_).join('\n').toStdString();
}

TEST_F(WebPlaybackSettingsTest, RunningShowsTheAddressTheCodeAndItsExpiry) {
  show();
  EXPECT_EQ(w<SettingsRow>("web-playback-enable")->descriptionView()->text(), "Service is off");
  turnOn();
  // The address list and the browser address replace each other: the first exists while the
  // service is off, the second while it is on.
  EXPECT_EQ(w("web-playback-interface"), nullptr);
  EXPECT_EQ(text("web-playback-address"), *service_->address());
  const QString code = *service_->pairingCode();
  EXPECT_EQ(text("web-playback-code"), code.left(3) + " " + code.mid(3));
  test::click(w("web-playback-copy"));
  // The copy is an action like start and stop, and the page ignores another one while it is busy,
  // so it must end before the next click.
  ASSERT_TRUE(settled());
  EXPECT_EQ(QGuiApplication::clipboard()->text(), *service_->address());
  EXPECT_EQ(host_->toast(), "Address copied");
  test::click(w("web-playback-open"));
  ASSERT_TRUE(settled());
  EXPECT_EQ(opened_, QUrl(*service_->address()));

  // Moves the clock 300001 ms, one more than five minutes, and then sweeps by hand so that the
  // service notices the expired code.
  clock_ += 300'001;
  service_->sweep();
  ASSERT_TRUE(test::waitUntil([&] {
    return text("web-playback-code") == "Code expired. Generate a new code to pair a device.";
  }));
  w<SettingsRow>("web-playback-new-code")->activate();
  // Seven characters are the six of the new code and the space between its halves.
  ASSERT_TRUE(test::waitUntil([&] { return text("web-playback-code").size() == 7; }));

  // Stopping swaps the rows back, with the interfaces loaded before.
  test::click(w("web-playback-toggle"));
  ASSERT_TRUE(test::waitUntil([&] { return !service_->running(); }));
  ASSERT_TRUE(settled());
  EXPECT_NE(w("web-playback-interface"), nullptr);
  EXPECT_EQ(w("web-playback-address"), nullptr);
  EXPECT_EQ(w("web-playback-code"), nullptr);
}

TEST_F(WebPlaybackSettingsTest, UnsharingAFolderEndsItsSessionsAndNowWatchingShrinks) {
  show();
  turnOn();
  EXPECT_EQ(text("web-playback-nobody"), "No devices are currently watching.");
  play(pair("Phone <i>x</i>"), "m1");
  play(pair("Tablet"), "m2");
  // Row 1 appears once both sessions are listed, so waiting for it covers row 0 as well.
  ASSERT_TRUE(test::waitUntil([&] { return w("web-playback-session-1") != nullptr; }));
  auto* first = w<SettingsRow>("web-playback-session-0");
  EXPECT_EQ(first->label(), "Phone <i>x</i>");
  EXPECT_EQ(first->labelView()->textFormat(), Qt::PlainText);
  // No progress has been reported yet, so position and duration are both zero.
  EXPECT_EQ(w<SettingsRow>("web-playback-session-1")->descriptionView()->text(),
            "<b>Not bold</b>\nDirect Play · Original quality · 00:00:00 / 00:00:00");
  EXPECT_EQ(w<SettingsRow>("web-playback-session-1")->descriptionView()->textFormat(),
            Qt::PlainText);

  auto* folder = w<AppSwitch>("web-playback-folder-fs1");
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(folder->isChecked());
  test::click(folder);
  // Unsharing fs1 ends the session playing m1, which lies in that folder; the one playing m2 from
  // fs2 stays.
  ASSERT_TRUE(test::waitUntil([&] { return service_->sessions().size() == 1; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(catalog_->stored, QSet<QString>{"fs2"});
  EXPECT_EQ(w("web-playback-session-1"), nullptr);
  // Rows are numbered by position, so the tablet moves from row 1 to row 0, and the end button 0
  // clicked below is now its own.
  EXPECT_EQ(w<SettingsRow>("web-playback-session-0")->label(), "Tablet");
  EXPECT_FALSE(w<AppSwitch>("web-playback-folder-fs1")->isChecked());

  test::click(w("web-playback-end-0"));
  ASSERT_TRUE(test::waitUntil([&] { return service_->sessions().isEmpty(); }));
  ASSERT_TRUE(test::waitUntil([&] { return w("web-playback-nobody") != nullptr; }));
}

// A progress report and a new code update the rows in place: the control holding the keyboard
// focus keeps it.
TEST_F(WebPlaybackSettingsTest, ReportsAndNewCodesUpdateTheRowsInPlace) {
  show();
  turnOn();
  const QByteArray phone = pair("Phone");
  play(phone, "m1");
  ASSERT_TRUE(test::waitUntil([&] { return w("web-playback-session-0") != nullptr; }));
  // A QPointer becomes null if the button is deleted, so the checks at the end can tell an updated
  // row from a rebuilt one.
  QPointer<QWidget> end = w("web-playback-end-0");
  host_->activateWindow();
  end->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(end->hasFocus());

  // The report goes to the session's own address with the cookie of the phone that started it.
  const QByteArray progress =
      "/api/playback/" + service_->sessions().front()->id.toLatin1() + "/progress";
  EXPECT_EQ(call("POST", progress, R"({"positionMs":20000,"durationMs":60000})", phone).status,
            200);
  // 20000 ms of 60000 ms must show as 00:00:20 / 00:01:00.
  ASSERT_TRUE(test::waitUntil([&] {
    return w<SettingsRow>("web-playback-session-0")->descriptionView()->text() ==
           "Title m1\nDirect Play · Original quality · 00:00:20 / 00:01:00";
  }));
  const QString code = text("web-playback-code");
  service_->refreshPairingCode();
  // The code's text changes while its presence does not, so the page refreshes its label and
  // builds no new rows.
  ASSERT_TRUE(test::waitUntil([&] { return text("web-playback-code") != code; }));
  EXPECT_EQ(w("web-playback-end-0"), end.data());
  EXPECT_TRUE(end && end->hasFocus());
}

// Turning the service on or off from the keyboard changes which rows there are: the switch the
// user pressed keeps the focus, nothing else of the window takes it.
TEST_F(WebPlaybackSettingsTest, TheSwitchKeepsTheFocusWhenTheServiceTurnsOnAndOff) {
  show();
  // A control of the window that comes after the page's rows in the focus chain, as the
  // header's Ask button does in the shell.
  auto* ask = new QPushButton(QStringLiteral("Ask"), host_.get());
  ask->setObjectName(QStringLiteral("ask"));
  ask->show();
  host_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(host_.get()));
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "on" : "off");
    // Looked up again in each pass, because the pass before replaced the switch.
    QWidget* toggle = w("web-playback-toggle");
    // The switch is disabled while an action runs, and a disabled widget does not accept the
    // focus.
    ASSERT_TRUE(test::waitUntil([&] { return toggle->isEnabled(); }));
    toggle->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(toggle->hasFocus());
    QTest::keyClick(toggle, Qt::Key_Space);
    ASSERT_TRUE(test::waitUntil([&] { return service_->running() == on; }));
    ASSERT_TRUE(settled());
    QWidget* now = w("web-playback-toggle");
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, toggle);  // the rows were rebuilt
    EXPECT_EQ(QApplication::focusWidget(), now)
        << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString()
                                        : std::string("nothing"));
  }
}

TEST_F(WebPlaybackSettingsTest, ATakenPortShowsTheFailureAndLeavesTheSwitchOff) {
  // Keeps the port occupied until the test ends, so the service cannot listen on it.
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
  // Has to come before show(), which copies the port into the service's options.
  port_ = holder.serverPort();
  show();
  test::click(w("web-playback-toggle"));
  ASSERT_TRUE(settled());
  auto* alert = w<AppAlert>("web-playback-error");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(alert->titleView()->text(),
            "Unable to update the service. Check the network interface and whether port 8090 is "
            "available.");
  // The server's own English text stays in the log.
  for (const QLabel* label : alert->findChildren<QLabel*>())
    EXPECT_FALSE(label->text().contains("Could not listen")) << label->text().toStdString();
  // After the failure the service is still off, and the refresh sets the switch back to match it.
  EXPECT_FALSE(service_->running());
  EXPECT_FALSE(w<AppSwitch>("web-playback-toggle")->isChecked());
  EXPECT_TRUE(test::screenshot(host_.get(), "web_playback_port_taken_en_dark"));
}

TEST_F(WebPlaybackSettingsTest, ScreenshotsInEnglishAndTraditionalChineseLightAndDark) {
  for (const char* locale : {"en", "zh_Hant"}) {
    for (const Brightness brightness : {Brightness::Light, Brightness::Dark}) {
      // Lives for one pass of the inner loop, so the locale is set before the page is built and
      // released at its end.
      test::ScopedLocale language(locale);
      show(brightness, locale);
      turnOn();
      play(pair(QStringLiteral("Phone")), "m1");
      ASSERT_TRUE(test::waitUntil([&] { return w("web-playback-session-0") != nullptr; }));
      if (QString(locale) == "zh_Hant") {
        EXPECT_EQ(w<SettingsRow>("web-playback-enable")->label(), "啟用網頁播放");
      }
      EXPECT_TRUE(test::screenshot(
          host_.get(), QStringLiteral("web_playback_running_%1_%2")
                           .arg(locale, brightness == Brightness::Light ? "light" : "dark")));
      // Each pass needs a fresh service and window. The window goes before the service it shows,
      // and the service is shut down before it is destroyed; the null pointer left behind makes
      // TearDown skip a second shutdown.
      host_.reset();
      test::run(service_->shutdown());
      service_.reset();
    }
  }
}

}  // namespace
}  // namespace cdl
