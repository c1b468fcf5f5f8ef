#pragma once

// A small AT-SPI client for running-program tests: finds a program's controls in its
// accessibility tree (see accessibility_bus.h for the buses and RunningProgram::useAccessibility
// for starting the program on them) and drives them through X input. Every read asks the program
// afresh (nothing is cached), so a test may poll a read until it changes.

#include <QHash>
#include <QList>
#include <QPair>
#include <QRect>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>

struct _AtspiAccessible;

namespace cdl::test {

class AccessibilityBus;

enum class AccessibleState { focused, focusable, selected, checked, showing, visible, enabled };

// One node of a program's tree, or null. Copies share the node.
class Accessible {
 public:
  Accessible() = default;
  bool isNull() const { return !node_; }
  explicit operator bool() const { return !isNull(); }

  QString name() const;
  // AT-SPI's role name: "push button", "check box" (a checkable button), "label", "slider", ...
  QString role() const;
  QString description() const;
  bool has(AccessibleState state) const;
  // The names of all its states ("focused", "showing", ...).
  QStringList states() const;
  // Where it is on the screen; invalid when it has no extents.
  QRect extents() const;
  QList<Accessible> children() const;
  // The node above it, or null at the top.
  Accessible parent() const;
  // The process that owns it (0 when unknown).
  qint64 processId() const;
  // Its value interface (scroll bars, sliders): the value and its maximum (-1 without one), and
  // setting the value as an assistive tool does; false when it has none or refused.
  double currentValue() const;
  double maximumValue() const;
  bool setCurrentValue(double value) const;
  // Its text interface's whole text (a line edit's contents); empty without one.
  QString text() const;
  // The attribute runs of that text, in order: each run's text and its attributes as the program
  // gives them (AT-SPI's names: "weight", "style", ...); empty without a text interface.
  QList<QPair<QString, QHash<QString, QString>>> textRuns() const;
  // One line for a message: role "name" [states] at x,y wxh.
  QString describe() const;

 private:
  friend Accessible wrapAccessible(_AtspiAccessible* node);
  std::shared_ptr<_AtspiAccessible> node_;
};

// What to look for below a root, breadth-first (the root included). Empty role or name: any.
struct AccessibleQuery {
  QString role;
  QString name;
  // Whether `name` must be the whole name or a part of it (case-sensitive).
  bool nameContains = false;
  // Only showing accessibles match, and hidden ones are not searched below (pages of a stack
  // that are not shown, rows scrolled away).
  bool showingOnly = true;
  // How many accessibles one search visits at most.
  int maxNodes = 5000;
};

// The application that process `pid` put on `bus`, waiting until it appears; null when it did
// not in time. The first call connects this process's client to `bus`; a process reads one bus.
Accessible accessibleApplication(const AccessibilityBus& bus, qint64 pid, int timeoutMs = 60000);
// A running program's tree: its application on the bus, looked up again when the program put a
// new one there (the old one reads as invalid or defunct).
class ProgramTree {
 public:
  // Waits (up to a minute) for the application of process `pid`.
  ProgramTree(const AccessibilityBus& bus, qint64 pid);
  bool isNull() const { return root_.isNull(); }
  const Accessible& root() const { return root_; }
  // The first match below the application, or null (the application is then looked up again
  // when it went).
  Accessible find(const AccessibleQuery& query);
  // Polls find until it gives one, `stop` holds or the time runs out.
  Accessible waitFor(const AccessibleQuery& query, int timeoutMs,
                     const std::function<bool()>& stop = {});
  // What the tree shows, for a failure's message.
  std::string text() const;

 private:
  const AccessibilityBus& bus_;
  qint64 pid_;
  Accessible root_;
};

// The first accessible below `root` that matches, or null.
Accessible findAccessible(const Accessible& root, const AccessibleQuery& query);
// All that match (within the query's bound).
QList<Accessible> findAccessibles(const Accessible& root, const AccessibleQuery& query);
// Polls findAccessible until it gives one or the time runs out.
Accessible waitForAccessible(const Accessible& root, const AccessibleQuery& query,
                             int timeoutMs = 60000);
// What a search from `root` reaches, one indented line per accessible (see describe), for a
// failure's message.
std::string accessibleTreeText(const Accessible& root, int maxNodes = 400, bool showingOnly = true);

// Asks for every object event of the programs on the bus, as a screen reader does: a program
// sends its events, and does the work behind them, only while someone listens. The events are
// dropped. Once per process, after accessibleApplication connected the client; false when the
// registry refused.
bool listenToObjectEvents();

// Moves the pointer of `display` to the centre of the accessible's extents and clicks button 1
// through X input. False when it has no extents or xdotool failed.
bool clickAccessible(const QString& display, const Accessible& target);
// The same once its extents hold still between two looks (panels slide, bars lift what is above
// them); false when they never settle within the time.
bool clickAccessibleWhenStill(const QString& display, const Accessible& target,
                              int timeoutMs = 30000);
// Types text into the window that has the keyboard focus.
bool typeText(const QString& display, const QString& text);
// Presses keys as xdotool names them ("Return", "ctrl+a", "Down").
bool pressKeys(const QString& display, const QStringList& keys);

}  // namespace cdl::test
