// The sources destination of the running shell under Xvfb, as a new user meets it: the empty
// page, "Add media source" opening the source form, an SMB connection to the test's samba share,
// "Add folder" scanning it until "Scan complete", and "Browse files" playing a file of the share.
// The shell is the program's own (CinderluxApp over AppShell with its factories and source
// routes) without the online metadata service; only the secure store is an in-memory one.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTest>
#include <QWindow>
#include <iostream>
#include <optional>

#include "app/app_shell.h"
#include "app/cinderlux_app.h"
#include "app/source_form_routes.h"
#include "app/source_screens.h"
#include "features/player/page/player_page.h"
#include "features/sources/view/file_source_browser_page.h"
#include "features/sources/view/scan_scope_page.h"
#include "features/sources/view/source_instance_form.h"
#include "features/sources/view/source_page.h"
#include "features/sources/view/source_routes.h"
#include "features/sources/view/widgets/source_list_widgets.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/own_display_run.h"
#include "tests/support/samba_server.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_host.h"
#include "tests/support/xvfb_display.h"
#include "ui/adaptive/app_navigator.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"
#include "ui/components/content_row.h"
#include "ui/components/settings_section.h"
#include "ui/input/secret_input.h"

namespace cdl {
namespace {

constexpr char kSourcesE2eDisplay[] = "CDL_SOURCES_E2E_DISPLAY";
// Films linked into the share beside the player's clip: several of the scan's write batches, so
// the row's count moves while the scan runs, also on a slow machine.
constexpr int kSourcesE2eFilms = 6000;

void sourcesE2eShot(QWidget* window, const QString& name) {
  QApplication::processEvents();
  window->grab().save(test::artifactsDir() + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The page on top of the sources destination's stack, once it is a T.
template <typename T>
T* sourcesE2eTop(AppNavigator* nav) {
  T* page = nullptr;
  const bool shown = test::waitUntil([&] {
    page = nav->top() ? qobject_cast<T*>(nav->top()->page.data()) : nullptr;
    return page && page->isVisible();
  });
  return shown ? page : nullptr;
}

// A left click at a point of a widget (its middle by default) through its window, as the window
// system delivers a person's click: false when another widget is shown at that point.
bool sourcesE2eClick(QWidget* target, std::optional<QPoint> at = std::nullopt) {
  QPointer<QWidget> w(target);
  if (!w || !w->isVisible()) return false;
  // Scrolled to first, as a person scrolls to what lies below the fold.
  for (QWidget* up = w->parentWidget(); up; up = up->parentWidget())
    if (auto* scroll = qobject_cast<QScrollArea*>(up)) scroll->ensureWidgetVisible(w);
  QApplication::processEvents();
  // The page may have redrawn meanwhile: the widget is then gone or hidden.
  if (!w || !w->isVisible() || !w->window()->windowHandle()) return false;
  QWidget* top = w->window();
  const QPoint point = w->mapTo(top, at.value_or(w->rect().center()));
  QWidget* hit = top->childAt(point);
  if (hit != w && !w->isAncestorOf(hit) && !(top == w && !hit)) return false;
  QTest::mouseClick(top->windowHandle(), Qt::LeftButton, {}, point);
  QApplication::processEvents();
  return true;
}

// Types into a field as a person does: a click into it, then the keys.
void sourcesE2eType(QLineEdit* field, const QString& text) {
  ASSERT_TRUE(sourcesE2eClick(field)) << field->objectName().toStdString();
  QTest::keyClicks(field, text);
  QApplication::processEvents();
}

// Opens a row's actions menu and picks an entry, as a person does. A menu button that a redraw
// replaced before the click is clicked again; an open menu stays open while the page redraws.
bool sourcesE2eChoose(QWidget* page, const QString& menuName, const QString& entryName) {
  return test::waitUntil([&] {
    QPointer<SourceActionsMenu> menu = page->findChild<SourceActionsMenu*>(menuName);
    if (!menu || !menu->isVisible() || !menu->button()->isEnabled()) return false;
    if (!menu->isOpen() && !sourcesE2eClick(menu->button())) return false;
    if (!menu || !menu->isOpen()) return false;
    QPointer<QAbstractButton> entry = menu->popup()->findChild<QAbstractButton*>(entryName);
    return entry && entry->isEnabled() && sourcesE2eClick(entry);
  });
}

// The shown status texts of the file-source rows, in the order they were shown: rows are
// rebuilt on every change and take their counts in place, so the texts are caught as each new
// row appears and as a row paints a new text.
class SourcesE2eStatusLog : public QObject {
 public:
  SourcesE2eStatusLog() { qApp->installEventFilter(this); }
  ~SourcesE2eStatusLog() override { qApp->removeEventFilter(this); }
  const QStringList& texts() const { return texts_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if ((event->type() == QEvent::Show || event->type() == QEvent::Paint) &&
        watched->objectName().startsWith(QLatin1String("file-source-status-")))
      if (auto* text = qobject_cast<AppText*>(watched))
        if (texts_.isEmpty() || texts_.last() != text->text()) texts_ << text->text();
    return false;
  }

 private:
  QStringList texts_;
};

TEST(SourcesRunningProgram, AnSmbFolderIsAddedScannedAndBrowsedToPlay) {
  if (QString why = test::XvfbDisplay::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  if (QString why = test::SambaServer::unavailableReason(); !why.isEmpty())
    GTEST_SKIP() << why.toStdString();
  test::SambaServer samba;
  ASSERT_TRUE(samba.start()) << samba.error().toStdString();
  QByteArray made;
  ASSERT_EQ(test::runMediaScript(QStringLiteral(CDL_SOURCE_DIR "/tests/support/make_test_media.sh"),
                                 samba.sharePath(), {QStringLiteral("player")}, &made),
            0)
      << made.toStdString();
  const QString films = samba.sharePath() + QStringLiteral("/Films");
  ASSERT_TRUE(QDir().mkpath(films));
  for (int i = 1; i <= kSourcesE2eFilms; ++i)
    ASSERT_TRUE(
        QFile::link(samba.sharePath() + QStringLiteral("/subtitled.mkv"),
                    films + QStringLiteral("/Film %1 (2001).mkv").arg(i, 4, 10, QChar('0'))));
  const test::DisplayTestRun run = test::runTestsOnOwnDisplay(
      QStringLiteral("SourcesRunningProgramInner.*"), QString::fromLatin1(kSourcesE2eDisplay), {});
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
  const qsizetype shown = run.log.indexOf(QStringLiteral("The file-source row showed:"));
  if (shown >= 0)
    std::cout << run.log.mid(shown, run.log.indexOf(QLatin1Char('\n'), shown) - shown).toStdString()
              << std::endl;
}

TEST(SourcesRunningProgramInner, AddsScansBrowsesAndPlays) {
  if (qEnvironmentVariable(kSourcesE2eDisplay).isEmpty()) GTEST_SKIP() << "runs inside Xvfb only";
  AppShellFactories factories;
  // No metadata service: it would ask the online catalogue about every film found.
  factories.sourcesPage = sourcePageFactory();
  registerSourceFormRoutes(factories);
  factories.playerWindows = [] { return std::unique_ptr<ShellPlayerWindows>(); };
  auto storage = std::make_shared<platform::MemorySecureStorage>();
  factories.sourceManager = [storage] {
    SourceManagerOptions options;
    options.secureStorage = storage;
    return std::make_unique<SourceManager>(options);
  };
  auto* shell = new AppShell(std::move(factories));
  CinderluxApp app(shell);
  app.resize(1200, 760);
  app.show();
  // Loaded once its layouts show: before that, there is no destination to choose.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        auto* layouts = shell->findChild<QWidget*>(QStringLiteral("shell-layouts"));
        return shell->library() != nullptr && layouts && layouts->isVisible();
      },
      60000));

  // Sources: the empty page invites to add a source.
  shell->select(AppDestination::sources);
  SourcePage* page = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    page = shell->findChild<SourcePage*>();
    return page && !page->controller()->state().busy;
  }));
  QAbstractButton* add = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    add = page->findChild<QAbstractButton*>(QStringLiteral("add-source-empty"));
    return add && add->isVisible();
  }));
  sourcesE2eShot(&app, QStringLiteral("sources_e2e_1_empty"));
  // The page may still redraw as its first load settles: the button is then found again.
  ASSERT_TRUE(test::waitUntil([&] {
    add = page->findChild<QAbstractButton*>(QStringLiteral("add-source-empty"));
    return add && sourcesE2eClick(add);
  }));

  // The form: Type SMB, the address, the user and password, the share under Advanced.
  AppNavigator* nav = shell->navigator(AppDestination::sources);
  ASSERT_NE(nav, nullptr);
  auto* form = sourcesE2eTop<SourceInstanceForm>(nav);
  ASSERT_NE(form, nullptr);
  // The form asks for a local folder at once; a person who wants another kind closes the dialog.
  QWidget* folderDialog = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    folderDialog = QApplication::activeModalWidget();
    return folderDialog && folderDialog->objectName() == QLatin1String("source-folder-dialog") &&
           folderDialog->isVisible();
  })) << "the folder dialog did not open";
  QTest::keyClick(folderDialog, Qt::Key_Escape);
  ASSERT_TRUE(test::waitUntil([&] { return QApplication::activeModalWidget() == nullptr; }));
  auto* kind = form->findChild<SettingsChoiceRow*>(QStringLiteral("source-kind"));
  ASSERT_TRUE(kind && kind->menuRow());
  ASSERT_TRUE(sourcesE2eClick(kind->menuRow()->row()));
  QMenu* kinds = kind->menuRow()->menu();
  ASSERT_TRUE(test::waitUntil([&] { return kinds->isVisible(); }));
  QAction* smbKind = nullptr;
  for (QAction* action : kinds->actions())
    if (action->text() == QLatin1String("SMB")) smbKind = action;
  ASSERT_NE(smbKind, nullptr);
  sourcesE2eShot(kinds, QStringLiteral("sources_e2e_2_kinds"));
  ASSERT_TRUE(sourcesE2eClick(kinds, kinds->actionGeometry(smbKind).center()));
  ASSERT_TRUE(test::waitUntil([&] {
    kind = form->findChild<SettingsChoiceRow*>(QStringLiteral("source-kind"));
    return kind && kind->currentLabel() == QLatin1String("SMB") &&
           form->findChild<QWidget*>(QStringLiteral("advanced-smb"));
  }));
  auto field = [&](const QString& name) { return form->findChild<QLineEdit*>(name); };
  ASSERT_NE(field(QStringLiteral("Address")), nullptr);
  sourcesE2eType(field(QStringLiteral("Address")), QStringLiteral("127.0.0.1"));
  sourcesE2eType(field(QStringLiteral("Username")), QString::fromLatin1(test::SambaServer::kUser));
  auto* password = form->findChild<SecretInput*>(QStringLiteral("Password"));
  ASSERT_NE(password, nullptr);
  sourcesE2eType(password->field(), QString::fromLatin1(test::SambaServer::kPassword));
  ASSERT_TRUE(sourcesE2eClick(form->findChild<QWidget*>(QStringLiteral("advanced-smb"))));
  ASSERT_TRUE(test::waitUntil([&] { return field(QStringLiteral("Path (optional)")) != nullptr; }));
  sourcesE2eType(field(QStringLiteral("Path (optional)")), QStringLiteral("media"));
  sourcesE2eShot(&app, QStringLiteral("sources_e2e_3_form"));
  auto* save = form->findChild<QAbstractButton*>(QStringLiteral("source-save"));
  ASSERT_TRUE(save && save->isEnabled());
  ASSERT_TRUE(sourcesE2eClick(save));

  // Back on the page, the connection's group offers "Add folder".
  ASSERT_TRUE(test::waitUntil([&] { return nav->top() && nav->top()->page == page; }, 60000))
      << "the form stayed open";
  SourceManager* sources = shell->sourcesIfMade();
  ASSERT_EQ(sources->configs().size(), 1);
  const QString id = sources->configs().first().id;
  EXPECT_EQ(sources->configs().first().kind, SourceKind::smb);
  EXPECT_EQ(sources->configs().first().address, QStringLiteral("smb://127.0.0.1/media"));
  EXPECT_EQ(sources->configs().first().username, QString::fromLatin1(test::SambaServer::kUser));
  ASSERT_TRUE(test::waitUntil([&] {
    auto* menu = page->findChild<SourceActionsMenu*>(QStringLiteral("source-menu-") + id);
    return menu && menu->isVisible() && menu->button()->isEnabled();
  }));
  sourcesE2eShot(&app, QStringLiteral("sources_e2e_4_connection"));
  ASSERT_TRUE(sourcesE2eChoose(page, QStringLiteral("source-menu-") + id,
                               QStringLiteral("source-add-file-") + id));

  // The scope picker: the share's root is confirmed as it stands.
  auto* scope = sourcesE2eTop<ScanScopePage>(nav);
  ASSERT_NE(scope, nullptr);
  QAbstractButton* confirm = nullptr;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        confirm = scope->findChild<QAbstractButton*>(QStringLiteral("scan-scope-confirm"));
        return !scope->loading() && confirm && confirm->isEnabled();
      },
      60000))
      << (scope->error() ? scope->error()->toStdString() : std::string("no error"));
  EXPECT_EQ(confirm->text(), QStringLiteral("Scan this scope"));
  sourcesE2eShot(&app, QStringLiteral("sources_e2e_5_scope"));
  SourcesE2eStatusLog statuses;
  ASSERT_TRUE(sourcesE2eClick(confirm));

  // The name dialog proposes the connection's name.
  QWidget* dialog = nullptr;
  ASSERT_TRUE(test::waitUntil([&] {
    dialog = app.findChild<QWidget*>(QStringLiteral("settings-form-dialog"));
    return dialog && dialog->isVisible();
  })) << "the name dialog did not open";
  auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("file-source-name-input"));
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->text(), sources->configs().first().titleName());
  sourcesE2eShot(&app, QStringLiteral("sources_e2e_6_name"));
  ASSERT_TRUE(sourcesE2eClick(
      dialog->findChild<QAbstractButton*>(QStringLiteral("file-source-name-save"))));

  // The connection's group opens to its file source.
  auto* group = page->findChild<SourceListRow*>(QStringLiteral("source-") + id);
  ASSERT_TRUE(group && group->expanded() == false);
  ASSERT_TRUE(sourcesE2eClick(group->tapArea()));
  // The row counts media while the scan runs and ends "Scan complete".
  auto status = [&]() -> AppText* {
    for (auto* text : page->findChildren<AppText*>())
      if (text->objectName().startsWith(QLatin1String("file-source-status-")) && text->isVisible())
        return text;
    return nullptr;
  };
  bool shotWhileScanning = false;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        AppText* shown = status();
        if (shown && shown->text().startsWith(QLatin1String("Scanning")) && !shotWhileScanning) {
          sourcesE2eShot(&app, QStringLiteral("sources_e2e_7_scanning"));
          shotWhileScanning = true;
        }
        return shown && shown->text().startsWith(QLatin1String("Scan complete"));
      },
      240000))
      << statuses.texts().join(QStringLiteral(" | ")).toStdString();
  sourcesE2eShot(&app, QStringLiteral("sources_e2e_8_scanned"));
  bool counted = false;
  for (const QString& text : statuses.texts()) {
    const QRegularExpression counting(QStringLiteral("^Scanning · (\\d+) media files found$"));
    if (const auto match = counting.match(text); match.hasMatch() && match.captured(1).toInt() > 0)
      counted = true;
  }
  EXPECT_TRUE(counted) << statuses.texts().join(QStringLiteral(" | ")).toStdString();
  std::cout << "The file-source row showed: "
            << statuses.texts().join(QStringLiteral(" | ")).toStdString() << std::endl;

  // Browse files: the share's root lists, and its clip plays in the shell.
  const QString fileSource = status()->objectName().mid(int(qstrlen("file-source-status-")));
  ASSERT_TRUE(sourcesE2eChoose(page, QStringLiteral("file-source-menu-") + fileSource,
                               QStringLiteral("file-source-browse-") + fileSource));
  auto* browser = sourcesE2eTop<FileSourceBrowserPage>(nav);
  ASSERT_NE(browser, nullptr);
  ContentRow* clip = nullptr;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        if (browser->loading()) return false;
        for (auto* row : browser->findChildren<ContentRow*>())
          if (row->surface()->accessibleName() == QLatin1String("subtitled.mkv") &&
              row->isVisible()) {
            clip = row;
            return true;
          }
        return false;
      },
      60000))
      << (browser->error() ? browser->error()->toStdString() : std::string("no error"));
  sourcesE2eShot(&app, QStringLiteral("sources_e2e_9_browse"));
  ASSERT_TRUE(sourcesE2eClick(clip->surface()));
  ASSERT_TRUE(test::waitUntil([&] { return shell->playing() && shell->playerPage(); }, 60000));
  // The clip plays from the share: its picture moves on.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const playback::SnapshotPtr now = shell->playerPage()->snapshot();
        return now && now->status == playback::PlaybackStatus::playing &&
               now->position > playback::Micros(0);
      },
      60000));
  sourcesE2eShot(&app, QStringLiteral("sources_e2e_10_playing"));
  test::run(shell->exitPlayer());
}

}  // namespace
}  // namespace cdl
