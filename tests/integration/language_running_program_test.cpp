// The running program switched to Traditional Chinese and back with Settings open, on a display
// of the test's own, found through its accessibility tree and driven through X input: the page
// titles, the section titles and the destinations follow each switch at once, and About shows the
// build's version.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QImage>

#include "tests/support/accessibility_bus.h"
#include "tests/support/accessibility_tree.h"
#include "tests/support/own_display_run.h"
#include "tests/support/running_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl {
namespace {

constexpr char kLanguageE2eDisplay[] = "CDL_LANGUAGE_E2E_DISPLAY";

TEST(LanguageRunningProgram, SettingsFollowsASwitchToTraditionalChineseAndBack) {
  if (!QFileInfo::exists(test::programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why : {test::XvfbDisplay::unavailableReason(),
                             test::WindowManager::unavailableReason(),
                             test::AccessibilityBus::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("LanguageRunningProgramInner.*"), QString::fromLatin1(kLanguageE2eDisplay),
      {});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// What the Settings root shows in one language.
struct LanguageE2eTexts {
  QString language;  // the choice's label, the same in every language
  int menuPosition;  // of the choice in the language menu, from 1
  QString settings, appearance, languageRow, back;
  QStringList groups, destinations;
};

// A control by its name, whatever its role, but not a text (a page title or a group's title may
// carry the same name).
test::Accessible languageE2eControl(const test::Accessible& app, const QString& name) {
  test::Accessible found;
  test::waitUntil(
      [&] {
        for (const test::Accessible& a : test::findAccessibles(app, {.name = name})) {
          if (a.role() != QLatin1String("label")) {
            found = a;
            return true;
          }
        }
        return false;
      },
      60000);
  return found;
}

test::Accessible languageE2eLabel(const test::Accessible& app, const QString& text) {
  return test::waitForAccessible(app, {.role = "label", .name = text});
}

TEST(LanguageRunningProgramInner, SettingsFollowsASwitchToTraditionalChineseAndBack) {
  const QString display = qEnvironmentVariable(kLanguageE2eDisplay);
  if (display.isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  test::AccessibilityBus bus(display);
  ASSERT_TRUE(bus.start()) << bus.error().toStdString();
  test::RunningProgram program(display);
  program.useAccessibility(bus);
  ASSERT_TRUE(program.start()) << program.log();
  const test::Accessible app = test::accessibleApplication(bus, program.processId());
  ASSERT_FALSE(app.isNull()) << program.log();
  auto tree = [&] { return test::accessibleTreeText(app) + program.log(); };

  const LanguageE2eTexts english{
      "English",
      2,
      "Settings",
      "Appearance",
      "Language",
      "Back",
      {"Account", "General", "Playback", "Media library", "Ask", "Application"},
      {"Home", "Sources", "Ask", "Settings"}};
  const LanguageE2eTexts traditional{"繁體中文",
                                     4,
                                     "設定",
                                     "外觀",
                                     "語言",
                                     "返回",
                                     {"帳戶", "一般", "播放", "媒體庫", "提問", "應用程式"},
                                     {"首頁", "媒體來源", "提問", "設定"}};

  test::Accessible settings = languageE2eControl(app, english.settings);
  ASSERT_FALSE(settings.isNull()) << tree();
  ASSERT_TRUE(test::clickAccessible(display, settings));
  ASSERT_FALSE(languageE2eLabel(app, english.settings).isNull()) << tree();

  // From English to Traditional Chinese, then back, each time with the language row of the
  // Appearance page; the Settings root is checked when Back returns to it.
  const LanguageE2eTexts* from = &english;
  for (const LanguageE2eTexts* to : {&traditional, &english}) {
    SCOPED_TRACE(to->language.toStdString());
    const test::Accessible appearance = languageE2eControl(app, from->appearance);
    ASSERT_FALSE(appearance.isNull()) << tree();
    ASSERT_TRUE(test::clickAccessible(display, appearance));
    ASSERT_FALSE(languageE2eLabel(app, from->appearance).isNull()) << tree();
    const test::Accessible row = languageE2eControl(app, from->languageRow);
    ASSERT_FALSE(row.isNull()) << tree();
    // The menu opens under the row's right end, over the empty page.
    const QRect under(row.extents().right() - 160, row.extents().bottom() + 4, 150, 60);
    const QImage before = test::grabProgramWindow(0).copy(under);
    ASSERT_TRUE(test::clickAccessible(display, row));
    ASSERT_TRUE(test::waitUntil([&] {
      const QImage now = test::grabProgramWindow(0).copy(under);
      int changed = 0;
      for (int y = 0; y < now.height(); ++y)
        for (int x = 0; x < now.width(); ++x)
          changed += test::nearColour(now.pixel(x, y), before.pixel(x, y)) ? 0 : 1;
      return changed > 200;
    })) << "the language menu did not open";
    // The open menu (System, English, 简体中文, 繁體中文) is not in the accessibility tree: its
    // entry is chosen with the keyboard once the language row shows the menu open.
    QStringList keys(to->menuPosition, QStringLiteral("Down"));
    keys << QStringLiteral("Return");
    test::saveProgramShot(test::grabProgramWindow(0),
                          QStringLiteral("language-menu-") + to->language);
    ASSERT_TRUE(test::pressKeys(display, keys));

    // The open page follows at once: its title, the language row and Back.
    EXPECT_FALSE(languageE2eLabel(app, to->appearance).isNull()) << tree();
    EXPECT_FALSE(languageE2eControl(app, to->languageRow).isNull()) << tree();
    const test::Accessible back = languageE2eControl(app, to->back);
    ASSERT_FALSE(back.isNull()) << tree();
    ASSERT_TRUE(test::clickAccessible(display, back));
    EXPECT_FALSE(languageE2eLabel(app, to->settings).isNull()) << tree();
    for (const QString& group : to->groups)
      EXPECT_FALSE(languageE2eLabel(app, group).isNull()) << group.toStdString() << "\n" << tree();
    for (const QString& destination : to->destinations)
      EXPECT_FALSE(languageE2eControl(app, destination).isNull())
          << destination.toStdString() << "\n" << tree();
    test::saveProgramShot(test::grabProgramWindow(program.window()),
                          QStringLiteral("language-settings-") + to->language);
    from = to;
  }

  // The version the build gave the program, under About.
  const test::Accessible about = languageE2eControl(app, QStringLiteral("About Cinderlux"));
  ASSERT_FALSE(about.isNull()) << tree();
  // The last row is below the window's end: the wheel brings it up.
  const QRect window = test::accessibleApplication(bus, program.processId())
                           .children()
                           .value(0)
                           .extents();
  const QPoint list = about.extents().center();
  ASSERT_TRUE(test::waitUntil([&] {
    if (window.contains(about.extents())) return true;
    test::xdotool(display, {"mousemove", QString::number(list.x()),
                            QString::number(window.center().y()), "click", "5"});
    return false;
  })) << about.describe().toStdString();
  ASSERT_TRUE(test::clickAccessible(display, about));
  const QString version = QStringLiteral("Cinderlux " CDL_PROJECT_VERSION);
  EXPECT_FALSE(languageE2eControl(app, version).isNull()) << tree();
}

}  // namespace
}  // namespace cdl
