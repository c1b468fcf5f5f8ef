#pragma once

#include <QImage>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>

#include "tests/support/accessibility_tree.h"
#include "tests/support/running_program.h"

namespace cdl::test {

// The cinderlux program on a test's display with its accessibility tree, looked up afresh when
// the program replaced it: what running-program tests find, wait for and click.
class ProgramSession {
 public:
  ProgramSession(QString display, const AccessibilityBus& bus);
  virtual ~ProgramSession() = default;
  ProgramSession(const ProgramSession&) = delete;
  ProgramSession& operator=(const ProgramSession&) = delete;

  // Starts the program and finds its tree; empty on success, else why with the program's log.
  std::string start();
  bool running() const { return app_.running(); }
  std::string log() const { return app_.log(); }
  quint64 window() const { return app_.window(); }
  qint64 processId() const { return app_.processId(); }
  const QString& display() const { return display_; }
  const AccessibilityBus& bus() const { return bus_; }
  const Accessible& tree() const { return tree_; }
  std::string treeText(int maxNodes = 1200) { return accessibleTreeText(tree_, maxNodes); }

  // The first match, or null; a defunct tree is looked up again for the next call.
  Accessible find(const AccessibleQuery& query);
  // The first match on screen whose role contains one of `roles` (any role when empty), or null
  // after the time or once the program ended.
  Accessible waitFor(const AccessibleQuery& query, const QStringList& roles = {},
                     int timeoutMs = 60000);
  // Clicks that match once it holds still; false when there was none or the click failed.
  bool click(const AccessibleQuery& query, const QStringList& roles = {});
  // The program's window now, kept in the test artifacts as `name`.png.
  QImage shot(const QString& name);
  // Plays from Home: the tile `tile` finds, then, when it opens the detail page instead of
  // playing at once, the page's `play` button; waits for the player window. Empty with
  // `playerWindow` set to its X window, else why.
  std::string playFromTile(const AccessibleQuery& tile, const QString& play,
                           quint64& playerWindow);

 protected:
  RunningProgram& program() { return app_; }

 private:
  QString display_;
  const AccessibilityBus& bus_;
  RunningProgram app_;
  Accessible tree_;
};

// The position in seconds that a player's time label "m:ss / <duration>" shows, read also while
// the controls are hidden; -1 without one.
int playerClockSeconds(const Accessible& player, const QString& duration);

// A player window that a running program opened: its X window and its process's tree.
struct ProgramPlayerWindow {
  quint64 window = 0;
  Accessible tree;
};
// Waits for the "Cinderlux" window that `display` shows beyond `before`, finds its process's tree
// on `bus` and waits until it shows a clock of `duration`. Empty with `player` filled in, else
// why; `running` false ends the waits.
std::string awaitPlayerWindow(const QString& display, const AccessibilityBus& bus,
                              const QList<quint64>& before, const QString& duration,
                              const std::function<bool()>& running, ProgramPlayerWindow& player);
// Ctrl+T, the time, Enter: the jump-to-time box seeks there. A key gone astray on a busy machine
// shows as a box that does not read the time, or a clock that does not follow: the jump is made
// again. Empty once the clock reads `target` (up to 4 s past it), else what each try saw.
std::string jumpPlayerTo(const QString& display, const ProgramPlayerWindow& player,
                         const QString& time, int target, const QString& duration,
                         const std::function<bool()>& running);
// Closes the player window as its title bar's close does, and waits for it to go.
bool closePlayerWindow(const QString& display, ProgramPlayerWindow& player);

}  // namespace cdl::test
