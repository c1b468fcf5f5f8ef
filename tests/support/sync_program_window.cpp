/*
 * Drives real program windows on a shared X display and checks what they did in their databases
 * and on the fake platform. Controls are found through the accessibility tree and worked with X
 * input. start() must have succeeded before a control is looked up, and play() must have found a
 * player window before jumpTo(), pause() or closePlayer() use it. Steps that return a string give
 * an empty one for success and otherwise the reason, so the longer checks at the end chain them
 * and stop at the first that is not empty. Waits on a program also watch whether it still runs.
 */
#include "tests/support/sync_program_window.h"

#include <QColor>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QImage>
#include <algorithm>
#include <cstdlib>

#include <gtest/gtest.h>

#include <QDir>

#include "data/storage/sqlite_database.h"
#include "tests/support/accessibility_bus.h"
#include "tests/support/fake_platform.h"
#include "tests/support/own_display_run.h"
#include "tests/support/private_lan.h"
#include "tests/support/samba_server.h"
#include "tests/support/space_sync_program.h"
#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"
#include "tests/support/xvfb_display.h"

namespace cdl::test {

// The skips and fatal assertions here return from this function only, not from the test that calls
// it. `samba` lives until the end of the function, so the share is up for the whole inner run.
void runTwoProgramsOverFilms(const QString& innerFilter, const QString& display,
                             const QString& film, int filmSeconds, const QString& other) {
  if (!QFileInfo::exists(programPath())) GTEST_SKIP() << "cinderlux is not built";
  for (const QString& why :
       {XvfbDisplay::unavailableReason(), WindowManager::unavailableReason(),
        AccessibilityBus::unavailableReason(), SambaServer::unavailableReason()}) {
    if (!why.isEmpty()) GTEST_SKIP() << why.toStdString();
  }
  // A network of its own: its samba holds the port lock of that namespace, not the machine's, so
  // the suite's other samba tests need not wait out the minutes of this one.
  CDL_RUN_IN_PRIVATE_LAN();
  SambaServer samba;
  ASSERT_TRUE(samba.start()) << samba.error().toStdString();
  const QString films = samba.sharePath() + QStringLiteral("/Films/");
  ASSERT_TRUE(QDir().mkpath(films));
  QByteArray made;
  // A film called "Lantern Bay" becomes "Lantern Bay (2020).mkv"; later lookups match the title as
  // a part of such names.
  ASSERT_TRUE(makeClip(films + film + " (2020).mkv", filmSeconds, &made)) << made.toStdString();
  ASSERT_TRUE(makeClip(films + other + " (2018).mkv", 20, &made)) << made.toStdString();
  const DisplayTestRun run = runTestsOnOwnDisplay(innerFilter, display, {}, 840000);
  ASSERT_TRUE(run.error.isEmpty()) << run.error.toStdString() << "\n" << run.log.toStdString();
  EXPECT_EQ(run.exitCode, 0) << run.log.toStdString();
  // An exit code of 0 also comes from a filter that matched nothing or a test that was skipped.
  // Asking for this line means that `innerFilter` has to select one test and that it really
  // passed.
  EXPECT_TRUE(run.log.contains(QStringLiteral("[  PASSED  ] 1 test"))) << run.log.toStdString();
}

// A database that is not there yet gives no rows instead of an error, so callers can poll while a
// program is still creating it. Columns are told apart only by their place between the bars, as in
// "sync:ab|cloud|Film", so a value with a bar in it would shift those after it.
QStringList programDatabaseRows(const QString& file, const std::string& sql) {
  QStringList rows;
  if (file.isEmpty() || !QFileInfo::exists(file)) return rows;
  sql::Database db = sql::Database::open(file, sql::OpenMode::ReadOnly);
  db.applyStandardPragmas(10000);
  auto statement = db.prepare(sql);
  while (statement.step()) {
    QStringList columns;
    for (int i = 0; i < statement.columnCount(); ++i) columns << statement.textAt(i);
    rows << columns.join(QLatin1Char('|'));
  }
  return rows;
}

// `bus` and `home` are kept by reference and must outlive this object. `app_` is built from the
// member `display_`, since the parameter has been moved from by then; this relies on `display_`
// being declared before `app_`.
SyncProgramWindow::SyncProgramWindow(QString name, QString display, const AccessibilityBus& bus,
                                     const ProgramHome& home)
    : name_(std::move(name)), display_(std::move(display)), bus_(bus), home_(home), app_(display_) {
  app_.useAccessibility(bus);
  app_.useHome(home);
}

std::string SyncProgramWindow::start() {
  if (!app_.start()) return name_.toStdString() + " did not start\n" + app_.log();
  // The tree is looked up by process id, so it can only be made once the program runs.
  tree_ = std::make_unique<ProgramTree>(bus_, app_.processId());
  if (tree_->isNull()) return name_.toStdString() + " has no accessible application\n" + log();
  return {};
}

// The callback ends the wait early when the program has exited, instead of sitting out the
// timeout.
Accessible SyncProgramWindow::waitFor(const AccessibleQuery& query, int timeoutMs) {
  return tree_->waitFor(query, timeoutMs, [&] { return !running(); });
}

void SyncProgramWindow::raise() {
  xdotool(display_, {"windowactivate", "--sync", QString::number(app_.window())});
}

bool SyncProgramWindow::click(const AccessibleQuery& query, int timeoutMs) {
  // A page that rebuilds its rows on the engine's notices replaces the control found: it is
  // looked up again until one holds still long enough to be clicked.
  QDeadlineTimer deadline(timeoutMs);
  do {
    // The time left is 0 once the deadline has passed; raising it to 1 keeps the timeout positive,
    // so the control is still looked up once.
    const Accessible target = waitFor(query, int(std::max<qint64>(deadline.remainingTime(), 1)));
    // No retry here: the wait has already used up the time left, or the program is gone.
    if (target.isNull()) return false;
    // Done on each try, because another program's window may have come to the front since the last
    // one and would take the click.
    raise();
    if (scrollIntoView(target) && clickAccessibleWhenStill(display_, target, 5000)) return true;
  } while (!deadline.hasExpired() && running());
  return false;
}

bool SyncProgramWindow::clickFor(const AccessibleQuery& control, const AccessibleQuery& shows,
                                 int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!deadline.hasExpired() && running()) {
    // Looked at before each click, so that a control whose click has already worked is not clicked
    // a second time.
    if (!tree_->find(shows).isNull()) return true;
    const int left = int(std::max<qint64>(deadline.remainingTime(), 1));
    // The control may have vanished because an earlier click worked after all, so the result is
    // looked for once more before giving up.
    if (!click(control, left)) return !tree_->find(shows).isNull();
    // Each click gets at most 15 s to show its result: with 40 s left the wait is 15 s, with 4 s
    // left it is 4 s.
    if (!waitFor(shows, std::min(left, 15000)).isNull()) return true;
  }
  return false;
}

bool SyncProgramWindow::scrollIntoView(const Accessible& target) {
  QRect frame;
  // The first showing top-level window with a valid rectangle serves as the visible area.
  for (const Accessible& window : tree_->root().children())
    if (window.has(AccessibleState::showing) && window.extents().isValid()) {
      frame = window.extents();
      break;
    }
  // With no rectangle to compare against, the click is simply tried where the control is.
  if (!frame.isValid()) return true;
  // A person wheels the page under the pointer until the control comes into view.
  for (int turn = 0; turn < 40; ++turn) {
    const QRect box = target.extents();
    // The control has gone from the page; click() takes the false as a reason to look it up again.
    if (!box.isValid()) return false;
    if (frame.contains(box.center())) return true;
    // X button 5 wheels down and 4 wheels up. With the window's centre at y 400, a control centred
    // at y 950 lies below it and gets button 5.
    const QString wheel =
        box.center().y() > frame.center().y() ? QStringLiteral("5") : QStringLiteral("4");
    if (!xdotool(display_, {"mousemove", QString::number(frame.center().x()),
                            QString::number(frame.center().y()), "click", "--repeat", "3",
                            "--delay", "30", wheel}))
      return false;
    // The next turn needs the new position, so this waits until the control has moved. No movement
    // within 5 s means that the wheel has no effect on it, for instance at the end of the page.
    if (!waitUntil([&] { return target.extents() != box || !running(); }, 5000)) return false;
  }
  return false;
}

bool SyncProgramWindow::type(const AccessibleQuery& field, const QString& text, int timeoutMs) {
  if (!click(field, timeoutMs)) return false;
  // The keys go to whatever has the focus, which is why the click comes first; typing then
  // replaces the selected text.
  return pressKeys(display_, {"ctrl+a"}) && typeText(display_, text);
}

std::string SyncProgramWindow::play(const QString& title) {
  if (!click({.role = "page tab", .name = "Home"})) return "no Home tab\n" + treeText() + log();
  const Accessible tile =
      waitFor({.role = "push button", .name = title, .nameContains = true}, 120000);
  if (tile.isNull()) return "no tile of " + title.toStdString() + "\n" + treeText() + log();
  // The other program's windows are there too: the player window is the one that is new.
  const QList<quint64> before = xWindowsNamed(display_, "Cinderlux");
  auto newWindow = [&]() -> quint64 {
    for (quint64 id : xWindowsNamed(display_, "Cinderlux"))
      if (!before.contains(id)) return id;
    return 0;
  };
  raise();
  if (!clickAccessibleWhenStill(display_, tile))
    return "the tile was not clicked: " + tile.describe().toStdString();
  // The details page rebuilds its buttons when the item's progress comes in ("Play" becomes
  // "Continue watching"): a button gone before its click is looked up again.
  QDeadlineTimer deadline(60000);
  bool window = false;
  QString missed;
  // Each round waits for a new window or a usable button. A click that lands ends the loop, and
  // awaitPlayerWindow() below waits for the window; a click that misses is noted in `missed` and
  // the button is looked up again.
  while (!window && running() && !deadline.hasExpired()) {
    Accessible button;
    waitUntil(
        [&] {
          window = newWindow() != 0;
          if (window) return true;
          for (const char* name : {"Continue watching", "Play"}) {
            button = tree_->find({.role = "push button", .name = QString::fromLatin1(name)});
            if (!button.isNull() && button.extents().isValid()) return true;
          }
          // Drops a button that was found without a valid rectangle, so that the code after the
          // wait does not try to click it.
          button = {};
          return !running();
        },
        int(std::max<qint64>(deadline.remainingTime(), 1)));
    if (window || button.isNull()) break;
    raise();
    if (clickAccessibleWhenStill(display_, button, 5000)) break;
    missed = button.describe();
  }
  // When the time ran out, `missed` tells the two cases apart: a button that was never there, or
  // one that was found but could not be clicked.
  if (!window && deadline.hasExpired())
    return missed.isEmpty() ? "no Play\n" + treeText() + log()
                            : "Play was not clicked: " + missed.toStdString();
  // The length 2:30 is fixed here, in jumpTo() and in the clock readings below, so the film has to
  // be a clip of 150 s.
  const std::string opened = awaitPlayerWindow(
      display_, bus_, before, QStringLiteral("2:30"), [&] { return running(); }, player_);
  return opened.empty() ? opened : opened + "\n" + log();
}

// `time` and `target` name the same moment, once as typed and once in seconds: "1:00" and 60.
std::string SyncProgramWindow::jumpTo(const QString& time, int target) {
  const std::string jumped = jumpPlayerTo(display_, player_, time, target, QStringLiteral("2:30"),
                                          [&] { return running(); });
  return jumped.empty() ? jumped : jumped + "\n" + log();
}

std::string SyncProgramWindow::pause() {
  // Space toggles playback, so it is pressed again only after 15 s without a Play button, three
  // times at most.
  for (int attempt = 0; attempt < 3 && running(); ++attempt) {
    xdotool(display_, {"windowactivate", "--sync", QString::number(player_.window)});
    if (!pressKeys(display_, {"space"})) return "no keys";
    // The button is called Play only while the film is paused. Controls that are not showing are
    // searched too, so a hidden control bar does not matter.
    if (!waitForAccessible(player_.tree,
                           {.role = "push button", .name = "Play", .showingOnly = false}, 15000)
             .isNull())
      return {};
  }
  return "not paused\n" + accessibleTreeText(player_.tree, 800, false) + log();
}

// Counts matches, not distinct titles: two records whose item id contains the same title count as
// 2. A record without an item id counts as an empty one.
int cataloguedTitles(FakePlatform& platform, const QString& space, const QStringList& titles) {
  int found = 0;
  for (const Json& record : platform.catalogResources(space))
    for (const QString& title : titles)
      if (fromStd(record.value("itemId", std::string())).contains(title)) ++found;
  return found;
}

QString boundSharedSource(const SyncProgramWindow& program, const QString& id) {
  for (const ProgramSyncRecord& record :
       programSyncRecords(program.configuration(), QStringLiteral("source_binding")))
    if (record.id == id && record.data.is_object())
      return fromStd(record.data.value("source_uid", ""));
  return QString();
}

// The reverse of boundSharedSource(): it goes from the shared uid to the program's own id, and the
// first match wins.
QString sourceBoundTo(const SyncProgramWindow& program, const QString& uid) {
  for (const ProgramSyncRecord& record :
       programSyncRecords(program.configuration(), QStringLiteral("source_binding")))
    if (record.data.is_object() && fromStd(record.data.value("source_uid", "")) == uid)
      return record.id;
  return QString();
}

std::string listsWithoutScanning(SyncProgramWindow& program, const QStringList& titles,
                                 const QString& shot) {
  for (const QString& title : titles) {
    if (!program.click({.role = "page tab", .name = "Home"}))
      return "no Home tab\n" + program.treeText() + program.log();
    if (program.waitFor({.role = "push button", .name = title, .nameContains = true}, 120000)
            .isNull())
      return title.toStdString() + " is not listed\n" + program.treeText() + program.log();
  }
  // Saved before the database is checked, so the picture is there even when the rows turn out
  // wrong.
  saveProgramShot(grabProgramWindow(program.window()), shot);
  const QStringList evidence =
      programDatabaseRows(program.library(),
                          "SELECT e.file_source_id,e.seen,r.item FROM evidence e "
                          "JOIN resources r ON r.id=e.resource_id ORDER BY r.item");
  // One row is expected for each title, so a missing entry fails here and so does an extra one.
  if (evidence.size() != titles.size()) return "library: " + evidence.join('\n').toStdString();
  // A good row looks like "sync:ab|cloud|Film": the source id has the prefix of the space, and
  // section 1, counted from 0, is the `seen` column.
  for (const QString& row : evidence)
    if (!row.startsWith(QStringLiteral("sync:")) || row.section('|', 1, 1) != "cloud")
      return "not from the space: " + row.toStdString();
  return {};
}

// Follows one position through four places in turn: the first player's clock, the platform, the
// other program's library and the other player's clock. Each wait makes sure that the position has
// arrived before the next step relies on it.
std::string playedOnOneResumesOnTheOther(FakePlatform& platform, const QString& space,
                                         SyncProgramWindow& from, SyncProgramWindow& to,
                                         const QString& title, const QString& shot) {
  std::string done = from.play(title);
  if (!done.empty()) return done;
  done = from.jumpTo(QStringLiteral("1:00"), 60);
  if (!done.empty()) return done;
  done = from.pause();
  if (!done.empty()) return done;
  // Read after the pause, so the clock stands still and the value can be compared with all the
  // later ones. Less than 60 means that the jump to 1:00 did not hold.
  const int pausedAt = playerClockSeconds(from.player(), QStringLiteral("2:30"));
  if (pausedAt < 60) return "paused at " + std::to_string(pausedAt) + " s";
  if (!from.closePlayer()) return "the player did not close\n" + from.log();

  // The space holds the position; the other program takes it in a cycle and resumes there.
  QString uid;
  const QHash<QString, Json> resources = platform.catalogResources(space);
  // The catalogue is keyed by resource uid, and that key is what the playback lookup needs.
  for (auto it = resources.cbegin(); it != resources.cend(); ++it)
    if (fromStd(it->value("itemId", std::string())).contains(title)) uid = it.key();
  if (uid.isEmpty()) return title.toStdString() + " is not in the catalogue";
  // -1 stands for no position. It can never pass for a match, since the position waited for is at
  // least 60000 ms.
  auto sharedPosition = [&] {
    const Json current = platform.playbackCurrent(space, uid);
    return current.is_object() ? current.value("positionMs", qint64(-1)) : qint64(-1);
  };
  if (!waitUntil(
          [&] { return !from.running() || std::abs(sharedPosition() - pausedAt * 1000) < 2000; },
          120000))
    return "the space holds " + std::to_string(sharedPosition()) + " ms\n" + from.log();
  auto position = [&] {
    // The title is pasted into the pattern as a prefix, so "Lantern Bay" finds "Lantern Bay
    // (2020).mkv". It has to be plain text without quotes, % or _.
    const QStringList rows = programDatabaseRows(
        to.library(),
        "SELECT p.position FROM account_progress p JOIN resources r ON r.id=p.resource_id "
        "WHERE r.name LIKE '" +
            title.toStdString() + "%'");
    return rows.isEmpty() ? qint64(-1) : rows.first().toLongLong();
  };
  if (!waitUntil([&] { return !to.running() || std::abs(position() - pausedAt * 1000) < 2000; },
                 120000))
    return "the other holds " + std::to_string(position()) + " ms\n" + to.log();
  // Only now, with the position in its own library, does the other program have something to
  // resume from.
  done = to.play(title);
  if (!done.empty()) return done;
  // The clip's colour fills the middle of the player window once the film plays there: a
  // window still opening on a busy machine shows black until its first frame.
  QImage picture;
  auto middle = [&] {
    // An empty grab counts as colour 0, which keeps the wait going and avoids reading a pixel of
    // an image that has none.
    return picture.isNull() ? QRgb(0) : picture.pixel(picture.width() / 2, picture.height() / 2);
  };
  // The result of the wait is not used: the picture is saved either way, and the checks below tell
  // a missing picture from a wrong colour.
  waitUntil(
      [&] {
        picture = grabProgramWindow(to.playerWindow());
        return !to.running() || nearColour(middle(), qRgb(0x40, 0x50, 0x60));
      },
      60000);
  saveProgramShot(picture, shot);
  if (picture.isNull()) return "no picture of the player window";
  if (!nearColour(middle(), qRgb(0x40, 0x50, 0x60)))
    return "the player shows " + QColor(middle()).name().toStdString();
  const int resumedAt = playerClockSeconds(to.player(), QStringLiteral("2:30"));
  // The film has been running while the picture was awaited, so the clock may be ahead: a pause at
  // 61 s accepts 60 to 71 s. The second below allows for rounding. A film that began from the
  // start would fall far short.
  if (resumedAt < pausedAt - 1 || resumedAt > pausedAt + 10)
    return "paused at " + std::to_string(pausedAt) + " s, began at " + std::to_string(resumedAt) +
           " s";
  if (!to.closePlayer()) return "the other's player did not close\n" + to.log();
  return {};
}

}  // namespace cdl::test
