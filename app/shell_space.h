#pragma once

#include <QPointer>
#include <functional>
#include <memory>

class QWidget;

namespace cdl {

class LibraryService;
class SpaceModel;

// The library's sync space model as the shell keeps it: the window's appearance follows its
// account, and a return to the foreground synchronises it. UI thread.
class ShellSpace {
 public:
  ShellSpace();
  ~ShellSpace();
  ShellSpace(const ShellSpace&) = delete;
  ShellSpace& operator=(const ShellSpace&) = delete;

  // After the current turn, while the shell lives and `current` still answers this library:
  // binds the appearance controller above the shell (when there is one) to the space model.
  void follow(QWidget* shell, LibraryService& library, std::function<LibraryService*()> current);
  // One synchronisation of the library's space model, not awaited; its failure is logged.
  void refresh(LibraryService& library);
  SpaceModel* model() const { return model_.get(); }

 private:
  SpaceModel& modelFor(LibraryService& library);

  std::shared_ptr<SpaceModel> model_;
  QPointer<LibraryService> library_;
};

}  // namespace cdl
