#pragma once

// One of several running programs of a sync-space test on one display, each in a home of its
// own: started there, driven through X input and its accessibility tree, its databases read.

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <string>

#include "tests/support/accessibility_tree.h"
#include "tests/support/program_home.h"
#include "tests/support/program_session.h"
#include "tests/support/running_program.h"

namespace cdl::test {

// The outer half of a two-program test over the test samba share: skips without the program,
// Xvfb, a window manager, the accessibility bus or samba; puts two clips in the share's "Films"
// folder (the film `filmSeconds` long, the other 20 s) and runs the inner tests (`innerFilter`)
// on a display of their own, failing the calling test when they do not pass.
void runTwoProgramsOverFilms(const QString& innerFilter, const QString& display,
                             const QString& film, int filmSeconds, const QString& other);

// Rows of a query on a program's database, opened read-only; each row's columns joined by "|".
QStringList programDatabaseRows(const QString& file, const std::string& sql);

class SyncProgramWindow {
 public:
  SyncProgramWindow(QString name, QString display, const AccessibilityBus& bus,
                    const ProgramHome& home);

  // Empty on success, else why.
  std::string start();
  bool running() const { return app_.running(); }
  std::string log() const { return name_.toStdString() + " printed:\n" + app_.log(); }
  std::string treeText() const { return tree_ ? tree_->text() : std::string(); }
  ProgramTree& tree() { return *tree_; }
  QString configuration() const { return home_.file(QStringLiteral("configuration.sqlite3")); }
  QString library() const { return home_.file(QStringLiteral("library.sqlite3")); }
  const Accessible& player() const { return player_.tree; }
  quint64 playerWindow() const { return player_.window; }
  quint64 window() const { return app_.window(); }
  const QString& display() const { return display_; }

  Accessible waitFor(const AccessibleQuery& query, int timeoutMs);
  // Brings the main window to the front: the programs' windows lie on the same place.
  void raise();
  // Clicks the control once it shows and holds still, wheeling the page under it into view
  // first; false when it never did.
  bool click(const AccessibleQuery& query, int timeoutMs = 60000);
  // Clicks `control` until `shows` does: a click that a page's rebuild swallowed is made again.
  // False when `shows` never came.
  bool clickFor(const AccessibleQuery& control, const AccessibleQuery& shows,
                int timeoutMs = 120000);
  // Clicks the field, selects what it holds and types `text` there; false when it never showed.
  bool type(const AccessibleQuery& field, const QString& text, int timeoutMs = 60000);

  // Opens the film from its tile on Home: a tile of continue watching plays at once, one of the
  // library opens the detail page, whose Play or Continue watching plays. Then the player
  // window is found and playing. Empty on success, else why.
  std::string play(const QString& title);
  // The jump-to-time box seeks there; empty when it landed, else what each try saw.
  std::string jumpTo(const QString& time, int target);
  // Space until the control bar offers Play: paused, so the position holds on a slow machine.
  std::string pause();
  bool closePlayer() { return closePlayerWindow(display_, player_); }

 private:
  // Wheels the page until the target's centre lies in the window; false when it never did.
  bool scrollIntoView(const Accessible& target);

  QString name_;
  QString display_;
  const AccessibilityBus& bus_;
  const ProgramHome& home_;
  RunningProgram app_;
  std::unique_ptr<ProgramTree> tree_;
  ProgramPlayerWindow player_;
};

class FakePlatform;

// How many of `titles` the catalogue of `space` holds on the platform.
int cataloguedTitles(FakePlatform& platform, const QString& space, const QStringList& titles);
// The shared source uid that the program's source `id` is bound to, empty before it is.
QString boundSharedSource(const SyncProgramWindow& program, const QString& id);
// The program's source that is bound to the shared source `uid`, empty before one is.
QString sourceBoundTo(const SyncProgramWindow& program, const QString& uid);
// The program's Home lists every one of `titles`, and every library entry it has comes from the
// space, with no scan of its own (kept in the test artifacts as `shot`.png). Empty, else why.
std::string listsWithoutScanning(SyncProgramWindow& program, const QStringList& titles,
                                 const QString& shot);

// The film `title` (a clip of 2:30 in the clip colour) played to 1:00 on `from` and closed there,
// the position in `space` on the platform, `to` taking it in a cycle and resuming there with the
// clip on screen (kept in the test artifacts as `shot`.png). Empty on success, else why.
std::string playedOnOneResumesOnTheOther(FakePlatform& platform, const QString& space,
                                         SyncProgramWindow& from, SyncProgramWindow& to,
                                         const QString& title, const QString& shot);

}  // namespace cdl::test
