#pragma once

#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QThread>
#include <memory>

#include "tests/support/session_bus.h"

namespace cdl::test {

// A home of its own for one program on a shared display, as another computer would be: HOME,
// the XDG folders and a runtime folder in a temporary directory, and a D-Bus session bus of its
// own with an unlocked keyring kept in that home. Programs in homes of their own keep their
// settings, libraries and secrets apart. The home's bus names the display's accessibility bus
// (AccessibilityBus) as a desktop session's does, so one client reads every program's tree.
class ProgramHome {
 public:
  explicit ProgramHome(const QString& name);
  ProgramHome(const ProgramHome&) = delete;
  ProgramHome& operator=(const ProgramHome&) = delete;

  ProgramHome(ProgramHome&&) = delete;
  ~ProgramHome();

  // Starts the bus, unlocks the keyring and, with an address, answers for the accessibility bus
  // there; false with error() when any of it failed.
  bool start(const QString& accessibilityBusAddress = {});
  QString error() const { return error_; }
  QString path() const { return dir_.path(); }
  QString sessionBusAddress() const { return bus_.address(); }
  // HOME, the XDG folders and the session bus, as a program started there gets them.
  QList<QPair<QString, QString>> environment() const;
  // The system's environment with those entries.
  QProcessEnvironment processEnvironment() const;
  // The first file of that name below the home (a program's database), empty before one exists.
  QString file(const QString& name) const;

 private:
  QTemporaryDir dir_;
  SessionBus bus_;
  // The org.a11y.Bus service on the home's bus, answered on a thread of its own so that a
  // program starting while this thread waits still finds the accessibility bus.
  std::unique_ptr<QThread> a11yThread_;
  QObject* a11y_ = nullptr;
  QString connectionName_;
  QString error_;
};

}  // namespace cdl::test
