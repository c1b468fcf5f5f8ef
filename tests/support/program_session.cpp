/*
 * Drives a running program through its accessibility tree and X windows: it finds and clicks
 * nodes, starts playback, reads the player's clock and jumps in time. start() comes first, because
 * it launches the program and looks up the tree that the searches use. The free functions work on
 * a display and a ProgramPlayerWindow instead: awaitPlayerWindow fills one in, jumpPlayerTo uses
 * it and closePlayerWindow clears it. Functions that return std::string give an empty string for
 * success and otherwise the reason, for a test's message.
 */
#include "tests/support/program_session.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include "tests/support/test_support.h"
#include "tests/support/window_manager.h"

namespace cdl::test {

// The argument is moved into display_, so app_ is built from the member, which is declared before
// it. The bus is kept by reference and must outlive the session.
ProgramSession::ProgramSession(QString display, const AccessibilityBus& bus)
    : display_(std::move(display)), bus_(bus), app_(display_) {
  app_.useAccessibility(bus);
}

std::string ProgramSession::start() {
  if (!app_.start()) return "the program did not start\n" + log();
  tree_ = accessibleApplication(bus_, app_.processId());
  if (tree_.isNull()) return "no accessible application\n" + log();
  return {};
}

Accessible ProgramSession::find(const AccessibleQuery& query) {
  Accessible found = findAccessible(tree_, query);
  // Only a dead root is looked up again. A live tree without a match stays as it is, and this call
  // still returns null, so a polling caller gets the new tree on its next round.
  if (found.isNull() && (tree_.role() == QLatin1String("invalid") ||
                         tree_.states().contains(QStringLiteral("defunct"))))
    tree_ = accessibleApplication(bus_, app_.processId(), 5000);
  return found;
}

Accessible ProgramSession::waitFor(const AccessibleQuery& query, const QStringList& roles,
                                   int timeoutMs) {
  Accessible found;
  waitUntil(
      [&] {
        // Ends the wait with `found` still null, so a program that died does not cost the whole
        // timeout.
        if (!running()) return true;
        for (const Accessible& node : findAccessibles(tree_, query)) {
          // A node can be in the tree before it is laid out; without valid extents there is no
          // place to click.
          if (!node.extents().isValid()) continue;
          // Roles match by substring, so "button" accepts "push button". An empty list starts out
          // as a fit.
          bool fits = roles.isEmpty();
          for (const QString& role : roles) fits = fits || node.role().contains(role);
          if (fits) {
            found = node;
            return true;
          }
        }
        // A replaced tree is looked up again; no second search of a live one.
        if (tree_.role() == QLatin1String("invalid") ||
            tree_.states().contains(QStringLiteral("defunct")))
          tree_ = accessibleApplication(bus_, app_.processId(), 5000);
        return false;
      },
      timeoutMs);
  return found;
}

bool ProgramSession::click(const AccessibleQuery& query, const QStringList& roles) {
  const Accessible target = waitFor(query, roles);
  return !target.isNull() && clickAccessibleWhenStill(display_, target);
}

QImage ProgramSession::shot(const QString& name) {
  const QImage image = grabProgramWindow(window());
  saveProgramShot(image, name);
  return image;
}

std::string ProgramSession::playFromTile(const AccessibleQuery& tileQuery, const QString& play,
                                         quint64& playerWindow) {
  Accessible tile;
  waitUntil(
      [&] {
        tile = find(tileQuery);
        return !running() || !tile.isNull();
      },
      180000);
  if (tile.isNull()) return "no tile\n" + treeText() + log();
  // Counted before the click, so a player window shows up as a higher count.
  const qsizetype before = xWindowsNamed(display_, "Cinderlux").size();
  if (!clickAccessibleWhenStill(display_, tile))
    return "the tile was not clicked: " + tile.describe().toStdString();
  // Found while the page still lays itself out, the button may have no place on screen yet.
  Accessible button;
  bool opened = false;
  waitUntil(
      [&] {
        // The tile may play at once or open a page with a play button. Once a window has appeared
        // the button is dropped, so it is not clicked on top of a playback that has begun.
        opened = xWindowsNamed(display_, "Cinderlux").size() > before;
        button = opened ? Accessible() : find({.role = "push button", .name = play});
        return !running() || opened || (!button.isNull() && button.extents().isValid());
      },
      60000);
  if (!opened) {
    if (button.isNull()) return "no " + play.toStdString() + "\n" + treeText() + log();
    if (!clickAccessibleWhenStill(display_, button))
      return "Play was not clicked: " + button.describe().toStdString();
  }
  // Cleared so that zero after the wait means no window came; the returns above leave the caller's
  // value alone.
  playerWindow = 0;
  waitUntil(
      [&] {
        const QList<quint64> all = xWindowsNamed(display_, "Cinderlux");
        if (all.size() <= before) return !running();
        // The program's own window is in the list too. With one window before and two now, the
        // other one is the player.
        for (quint64 id : all)
          if (id != window()) playerWindow = id;
        return true;
      },
      120000);
  if (!playerWindow) return "no player window\n" + log();
  return {};
}

int playerClockSeconds(const Accessible& player, const QString& duration) {
  // The duration is escaped and may carry one leading zero: for "1:30" both "0:05 / 1:30" and
  // "0:05 / 01:30" match. The anchors refuse a label with other text around the clock.
  const QRegularExpression clock(
      QStringLiteral("^(\\d+):(\\d\\d) / 0?%1$").arg(QRegularExpression::escape(duration)));
  const auto labels = findAccessibles(
      player, {.role = "label", .name = duration, .nameContains = true, .showingOnly = false});
  for (const Accessible& label : labels) {
    const auto match = clock.match(label.name());
    // "2:05 / 10:00" gives 2 * 60 + 5 = 125.
    if (match.hasMatch()) return match.captured(1).toInt() * 60 + match.captured(2).toInt();
  }
  return -1;
}

std::string awaitPlayerWindow(const QString& display, const AccessibilityBus& bus,
                              const QList<quint64>& before, const QString& duration,
                              const std::function<bool()>& running, ProgramPlayerWindow& player) {
  player = {};
  waitUntil(
      [&] {
        // `before` has to be taken ahead of the action that opens the player, or its window counts
        // as old and is not found.
        for (quint64 id : xWindowsNamed(display, "Cinderlux"))
          if (!before.contains(id)) player.window = id;
        return player.window != 0 || !running();
      },
      120000);
  if (!player.window) return "no player window";
  QProcess pidOf;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  pidOf.setProcessEnvironment(env);
  // The player may run in another process than the program, so its tree is found by the pid that
  // the window itself names.
  pidOf.start("xdotool", {"getwindowpid", QString::number(player.window)});
  pidOf.waitForFinished(10000);
  // Empty or unreadable output converts to 0, which the next check reports as no process.
  const qint64 pid = QString::fromLatin1(pidOf.readAllStandardOutput()).trimmed().toLongLong();
  if (pid <= 0) return "no process of the player window";
  player.tree = accessibleApplication(bus, pid);
  if (player.tree.isNull()) return "no accessible player window";
  if (!waitUntil([&] { return !running() || playerClockSeconds(player.tree, duration) >= 0; },
                 120000))
    return "no time shown\n" + accessibleTreeText(player.tree, 800, false);
  return {};
}

std::string jumpPlayerTo(const QString& display, const ProgramPlayerWindow& player,
                         const QString& time, int target, const QString& duration,
                         const std::function<bool()>& running) {
  std::string tries;
  const QString title = QStringLiteral("Jump to time");
  for (int attempt = 0; attempt < 3 && running(); ++attempt) {
    // Keys go to the active window, so each try brings the player to the front first.
    xdotool(display, {"windowactivate", "--sync", QString::number(player.window)});
    if (!pressKeys(display, {"ctrl+t"})) return "no keys";
    Accessible input;
    waitUntil(
        [&] {
          input = findAccessible(player.tree, {.role = "text", .name = title});
          // Waits for the focus as well as the box, since text typed earlier would land elsewhere.
          return !input.isNull() && input.has(AccessibleState::focused);
        },
        10000);
    if (input.isNull()) {
      tries += "no box; ";
      continue;
    }
    // Selecting all and deleting first leaves nothing in the box to mix with the typed time. Keys
    // that could not be sent end the jump at once; only what the player shows is tried again.
    if (!pressKeys(display, {"ctrl+a", "BackSpace"}) || !typeText(display, time)) return "no keys";
    // The box is read back before Return, so a mistyped time is not submitted.
    if (!waitUntil([&] { return input.text() == time; }, 10000)) {
      tries += "the box read \"" + input.text().toStdString() + "\"; ";
      pressKeys(display, {"Escape"});
      continue;
    }
    if (!pressKeys(display, {"Return"})) return "no keys";
    int now = -1;
    if (waitUntil(
            [&] {
              now = playerClockSeconds(player.tree, duration);
              // Playback goes on between polls, hence the range: a target of 90 accepts readings
              // from 90 to 94.
              return !running() || (now >= target && now <= target + 4);
            },
            30000))
      return {};
    tries += "the clock read " + std::to_string(now) + " s; ";
  }
  return "no jump to " + time.toStdString() + ": " + tries;
}

bool closePlayerWindow(const QString& display, ProgramPlayerWindow& player) {
  xdotool(display, {"windowclose", QString::number(player.window)});
  // Looks for this window's id, so other windows of the same name may stay open.
  const bool gone = waitUntil(
      [&] { return !xWindowsNamed(display, "Cinderlux").contains(player.window); }, 60000);
  // Cleared even when the window did not go, so the caller must not expect to use it afterwards.
  player = {};
  return gone;
}

}  // namespace cdl::test
