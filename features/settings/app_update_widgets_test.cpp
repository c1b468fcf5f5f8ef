/*
 * Drives the update widgets with a real update service whose network, clock, version and state
 * file are replaced. Clicks run through the event loop, so tests wait for a visible result before
 * checking texts. Page opening uses the real system opener with a PATH that holds nothing but an
 * optional fake xdg-open, which covers both success and a missing handler. The opener and PATH
 * belong to the whole process and are put back after each test.
 */
#include "features/settings/app_update_widgets.h"

#include <gtest/gtest.h>

#include <QFile>

#include "tests/support/ui_host.h"
#include "ui/components/app_button.h"
#include "ui/components/settings_section.h"

namespace cdl {
namespace {

// A manifest server is not needed here: the service's getter answers from memory, and the update
// page opens through a fake xdg-open on PATH that records its argument.
class AppUpdateWidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousPath_ = qgetenv("PATH");
    bin_ = dir_.path() + "/bin";
    QDir().mkpath(bin_);
    qputenv("PATH", bin_.toUtf8());  // only the fake, when the test writes one
    setUrlOpener({});
  }
  void TearDown() override {
    setUrlOpener({});
    qputenv("PATH", previousPath_);
  }
  // Writes a script that appends its first argument to the file "opened". It needs nothing from
  // PATH, since the shell is named by its full path and echo is built into it.
  void fakeXdgOpen() {
    QFile script(bin_ + "/xdg-open");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QString("#!/bin/sh\necho \"$1\" >> %1/opened\n").arg(dir_.path()).toUtf8());
    // Closed before it is run, so the text has left the buffer and the file is no longer open for
    // writing, which Linux refuses to execute.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // Empty when the script has not run. Each run adds a line, so a page opened twice would give two
  // lines and fail a comparison with one address.
  QString opened() {
    QFile file(dir_.path() + "/opened");
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
  }
  // The answer is asked for anew at each request, so a test changes the server's reply by changing
  // the variables its lambda refers to. The clock reads now_ in the same way, which lets days pass
  // without waiting. Both refer to the fixture, so the service must not outlive it.
  std::unique_ptr<AppUpdateService> service(std::function<UpdateHttpResponse()> answer) {
    AppUpdateConfig config{QUrl("https://cinderlux.example/release.json"),
                           QUrl("https://cinderlux.example/download/"),
                           "https://code.example/releases/tag/"};
    AppUpdateService::Dependencies deps;
    deps.get = [answer, this](QUrl) -> QCoro::Task<UpdateHttpResponse> {
      ++gets_;
      co_return answer();
    };
    // With 1.1.9 installed, the tag v1.1.9 counts as current and v1.2.0 as newer.
    deps.installedVersion = [] { return QString("1.1.9"); };
    const QString path = dir_.path() + "/update-state.json";
    deps.stateFile = [path]() -> QCoro::Task<QString> { co_return path; };
    deps.platform = "linux";
    deps.clock = [this] { return now_; };
    return std::make_unique<AppUpdateService>(config, deps);
  }
  static UpdateHttpResponse release(const char* tag) {
    return {200, QByteArray(R"({"tag":")") + tag +
                     R"(","url":"https://code.example/releases/tag/)" + tag +
                     R"(","assets":[{"platform":"linux"}]})"};
  }

  QTemporaryDir dir_ = test::makeTempDir();
  QString bin_;
  QByteArray previousPath_;
  int gets_ = 0;
  QDateTime now_ = QDateTime::fromString("2026-03-01T09:00:00Z", Qt::ISODate);
};

TEST_F(AppUpdateWidgetsTest, AManualCheckShowsItsOutcomeAndViewUpdateOpensTheDownloadPage) {
  fakeXdgOpen();
  bool fail = false;
  const char* tag = "v1.1.9";
  // The lambda refers to fail and tag, so assigning to them below decides what the next check
  // finds.
  auto s = service([&] { return fail ? UpdateHttpResponse{500, {}} : release(tag); });
  test::UiHost host;
  auto* settings = new AppUpdateSettings(s.get());
  host.showPage(new SettingsSection("About", {settings}));
  test::click(settings->checkButton());
  ASSERT_TRUE(test::waitUntil([&] { return settings->lastResult().has_value(); }));
  EXPECT_EQ(settings->checkRow()->descriptionView()->text(),
            "You’re using the latest available version.");
  EXPECT_EQ(settings->releaseRow(), nullptr);

  tag = "v1.2.0";
  // The button is fetched again because the first check rebuilt the content and replaced it.
  test::click(settings->checkButton());
  ASSERT_TRUE(test::waitUntil([&] { return settings->releaseRow() != nullptr; }));
  EXPECT_EQ(settings->releaseRow()->label(), "A new version v1.2.0 is available");
  // A failed check keeps the release found before.
  fail = true;
  test::click(settings->checkButton());
  ASSERT_TRUE(test::waitUntil(
      [&] { return settings->lastResult() == UpdateCheckResult::failed && !s->checking(); }));
  EXPECT_EQ(settings->checkRow()->descriptionView()->text(),
            "Could not check for updates. Please try again.");
  ASSERT_NE(settings->releaseRow(), nullptr);
  // Through the system's opener, waiting until xdg-open has exited and the click's task ended.
  bool openEnded = false;
  // Wraps the system's opener only to learn when it has ended. Looking at the recorded address
  // right after the click would be too early, since the script runs in another process.
  setUrlOpener([&openEnded](QUrl url) -> QCoro::Task<bool> {
    QCoro::Task<bool> opening = openWithSystem(url);
    const bool result = co_await std::move(opening);
    openEnded = true;
    co_return result;
  });
  test::click(settings->findChild<QWidget*>("view-app-update"));
  ASSERT_TRUE(test::waitUntil([&] { return openEnded; }));
  // The page opened is the configured download address, not the release address named in the
  // manifest.
  EXPECT_EQ(opened(), "https://cinderlux.example/download/");
  EXPECT_TRUE(host.toast().isEmpty());
}

TEST_F(AppUpdateWidgetsTest, ABuildWithoutAnUpdateAddressSaysSoInsteadOfTryAgain) {
  const struct {
    const char* locale;
    const char* text;
  } cases[] = {{"en", "No update address is configured in this build."},
               {"zh_Hans", "此版本未配置更新地址。"},
               {"zh_Hant", "此版本未設定更新位址。"}};
  AppUpdateService::Dependencies deps;
  // If the service did ask, the count would rise and the 500 would give a failed check, so a
  // mix-up with the unconfigured case shows twice.
  deps.get = [this](QUrl) -> QCoro::Task<UpdateHttpResponse> {
    ++gets_;
    co_return UpdateHttpResponse{500, {}};
  };
  const QString path = dir_.path() + "/update-state.json";
  deps.stateFile = [path]() -> QCoro::Task<QString> { co_return path; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    // Declared before the service and the host, so it is destroyed last and the locale stays in
    // force for as long as the widgets exist.
    test::ScopedLocale scoped(c.locale);
    AppUpdateService unset(AppUpdateConfig{}, deps);
    test::UiHost host(Brightness::Dark, c.locale);
    auto* settings = new AppUpdateSettings(&unset);
    host.showPage(new SettingsSection("About", {settings}));
    test::click(settings->checkButton());
    ASSERT_TRUE(test::waitUntil([&] { return settings->lastResult().has_value(); }));
    EXPECT_EQ(*settings->lastResult(), UpdateCheckResult::unconfigured);
    EXPECT_EQ(settings->checkRow()->descriptionView()->text(), QString::fromUtf8(c.text));
  }
  EXPECT_EQ(gets_, 0);  // nothing was asked
}

TEST_F(AppUpdateWidgetsTest, TheBannerShowsWhenDueAndWithoutAHandlerTheToastSaysSo) {
  auto s = service([] { return release("v1.2.0"); });
  // The check runs before a widget exists, so the release is first found on 1 March, the day from
  // which the three days count.
  ASSERT_EQ(test::run(s->check()), UpdateCheckResult::available);
  {
    test::UiHost host;
    auto* reminder = new AppUpdateReminder(s.get(), true);
    host.showPage(reminder);
    EXPECT_EQ(reminder->banner(), nullptr);  // not due before day three
    now_ = now_.addDays(3);
    // Moving the clock notifies nobody, so the service has to emit changed() for the widget to
    // look again. Dismissing before a reminder was shown must not hold it back.
    s->dismiss();  // any change of the service rebuilds the banner
    ASSERT_NE(reminder->banner(), nullptr);
    // Marked shown after the frame, which builds the banner once more, then stored: it stays up
    // while the application runs. The state file was written by the check already.
    ASSERT_TRUE(test::waitUntil([&] {
      QFile state(dir_.path() + "/update-state.json");
      return state.open(QIODevice::ReadOnly) && !state.readAll().contains("\"remindedAt\":null") &&
             s->reminder().has_value();
    }));
    // No xdg-open on PATH: nothing opened the page.
    test::click(reminder->findChild<QWidget*>("reminder-view-update"));
    ASSERT_TRUE(test::waitUntil([&] { return !host.toast().isEmpty(); }));
    EXPECT_EQ(host.toast(), "Could not open the update page.");
    EXPECT_NE(reminder->banner(), nullptr);
    // Inactive (the embedded player is shown): hidden.
    reminder->setActive(false);
    // setActive rebuilds at once, so the banner is gone without a wait and comes back in the same
    // way on the next call.
    EXPECT_EQ(reminder->banner(), nullptr);
    reminder->setActive(true);
  }
  for (const QString locale : {"en", "zh_Hant"}) {
    test::ScopedLocale scoped(locale);
    for (Brightness b : {Brightness::Light, Brightness::Dark}) {
      test::UiHost host(b, locale);
      host.resize(900, 260);
      auto* reminder = new AppUpdateReminder(s.get(), true);
      host.showPage(reminder);
      // The service already has a due reminder, so the constructor itself builds the banner and no
      // change has to arrive first.
      ASSERT_NE(reminder->banner(), nullptr);
      test::screenshot(&host,
                       "update_banner_" + locale + (b == Brightness::Light ? "_light" : "_dark"));
    }
  }
  test::UiHost host;
  auto* reminder = new AppUpdateReminder(s.get(), true);
  host.showPage(reminder);
  test::click(reminder->findChild<QWidget*>("reminder-later"));
  // The click reaches the service, whose changed() rebuilds the widget within the same call, so no
  // wait is needed.
  EXPECT_EQ(reminder->banner(), nullptr);
  // "Later" hides it until 7 days after it was shown; "Ignore this version" ends it.
  now_ = now_.addDays(6);
  // The reminder was shown on 4 March. Six days later, on the 10th, it still rests; on the 11th
  // exactly seven days have passed, and that already counts as due.
  EXPECT_FALSE(s->reminder());
  now_ = now_.addDays(1);
  ASSERT_TRUE(s->reminder());
  s->ignore();
  EXPECT_FALSE(s->reminder());
}

}  // namespace
}  // namespace cdl
