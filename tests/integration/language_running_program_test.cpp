// The running program switched to Traditional Chinese and back with Home, Sources, Ask and
// Settings open, on a display of the test's own, found through its accessibility tree and driven
// through X input: the page titles, the section titles and the destinations follow each switch at
// once, no page keeps a text or accessible name of the old language, and About shows the build's
// version.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QSet>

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

// The English cells of the program's text tables whose Traditional Chinese differs, read from
// the tables' sources: rows of an id and the English, Simplified and Traditional texts.
QSet<QString> languageE2eEnglishTexts() {
  static const QRegularExpression row(
      QStringLiteral(R"re(\{\s*[A-Za-z_][A-Za-z_0-9:]*,\s*((?:"(?:[^"\\]|\\.)*"\s*)+),\s*)re"
                     R"re(((?:"(?:[^"\\]|\\.)*"\s*)+),\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\})re"));
  static const QRegularExpression piece(QStringLiteral(R"re("((?:[^"\\]|\\.)*)")re"));
  const auto cell = [](const QString& literals) {
    QString text;
    for (const QRegularExpressionMatch& m : piece.globalMatch(literals)) text += m.captured(1);
    text.replace(QStringLiteral("\\\""), QStringLiteral("\""));
    return text;
  };
  QSet<QString> texts;
  QDirIterator files(QStringLiteral(CDL_SOURCE_DIR), {QStringLiteral("*_texts.cpp")}, QDir::Files,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString path = files.next();
    if (path.contains(QLatin1String("/build"))) continue;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) continue;
    const QString source = QString::fromUtf8(file.readAll());
    for (const QRegularExpressionMatch& m : row.globalMatch(source)) {
      const QString english = cell(m.captured(1));
      const QString traditional = cell(m.captured(3));
      if (!english.isEmpty() && !traditional.isEmpty() && english != traditional &&
          !english.contains(QLatin1Char('%')))
        texts.insert(english);
    }
  }
  return texts;
}

// The names and texts that the shown part of the window has in the old language: English table
// texts after a switch to Chinese, anything in Chinese characters after the switch back.
QStringList languageE2eLeftovers(const test::Accessible& app, bool english,
                                 const QSet<QString>& englishTexts) {
  static const QRegularExpression han(QStringLiteral("\\p{Han}"));
  // The language menu names each language in its own words.
  const QSet<QString> ownNames{QStringLiteral("简体中文"), QStringLiteral("繁體中文")};
  QStringList left;
  for (const test::Accessible& a : test::findAccessibles(app, {.maxNodes = 5000})) {
    for (const QString& shown : {a.name(), a.text()}) {
      const QString trimmed = shown.trimmed();
      if (trimmed.isEmpty() || ownNames.contains(trimmed)) continue;
      const bool old = english ? han.match(trimmed).hasMatch() : englishTexts.contains(trimmed);
      if (old) left << a.describe() + QStringLiteral(" shows \"") + trimmed + QLatin1Char('"');
    }
  }
  left.removeDuplicates();
  return left;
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

  const QSet<QString> englishTexts = languageE2eEnglishTexts();
  ASSERT_TRUE(englishTexts.contains(QStringLiteral("Add connection")));
  // Every destination is opened once, so each has its page built in the first language.
  const auto visit = [&](const LanguageE2eTexts& texts, int destination) {
    const test::Accessible control = languageE2eControl(app, texts.destinations.at(destination));
    return !control.isNull() && test::clickAccessible(display, control) &&
           test::waitUntil(
               [&] {
                 return control.has(test::AccessibleState::selected) ||
                        control.has(test::AccessibleState::checked) ||
                        control.has(test::AccessibleState::focused);
               },
               10000);
  };
  for (int destination = 0; destination < 3; ++destination)
    ASSERT_TRUE(visit(english, destination))
        << english.destinations.at(destination).toStdString() << "\n"
        << tree();
  // The page whose old-language texts are looked for: the one a destination shows.
  const auto leftoversOf = [&](const LanguageE2eTexts& texts) {
    QStringList all;
    for (int destination = 0; destination < 4; ++destination) {
      if (!visit(texts, destination)) {
        all << QStringLiteral("no destination ") + texts.destinations.at(destination);
        continue;
      }
      // Pages fill in after the click: wait until what is left stays the same.
      QStringList left, before{QStringLiteral("-")};
      test::waitUntil(
          [&] {
            left =
                languageE2eLeftovers(app, texts.language == QLatin1String("English"), englishTexts);
            const bool same = left == before;
            before = left;
            return same && left.isEmpty();
          },
          5000);
      for (const QString& line : left) all << texts.destinations.at(destination) + ": " + line;
    }
    return all;
  };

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
    // Home, Sources, Ask and Settings, built in the old language, show only the new one.
    const QStringList left = leftoversOf(*to);
    EXPECT_TRUE(left.isEmpty()) << left.join(QLatin1Char('\n')).toStdString();
    ASSERT_FALSE(languageE2eLabel(app, to->settings).isNull()) << tree();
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
