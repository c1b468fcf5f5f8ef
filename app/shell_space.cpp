/*
 * Keeps one space model for the shell's library and connects it to the window's appearance and to
 * syncing. Both follow and refresh get the model through modelFor, which builds it at first use
 * and again when the library changes.
 */
#include "app/shell_space.h"

#include <QTimer>
#include <QWidget>

#include "app/cinderlux_app.h"
#include "capabilities/space/space_model.h"
#include "core/async/detach.h"
#include "data/library/library_service.h"
#include "features/settings/app_theme_controller.h"

namespace cdl {

ShellSpace::ShellSpace() = default;
ShellSpace::~ShellSpace() = default;

SpaceModel& ShellSpace::modelFor(LibraryService& library) {
  // library_ turns null when its library is destroyed, so a new library at the same address still
  // gets a fresh model.
  if (!model_ || library_ != &library) {
    model_ = library.sync() ? SpaceModel::over(*library.sync()) : SpaceModel::off();
    library_ = &library;
  }
  return *model_;
}

void ShellSpace::follow(QWidget* shell, LibraryService& library,
                        std::function<LibraryService*()> current) {
  QPointer<QWidget> guard(shell);
  QPointer<LibraryService> target(&library);
  QTimer::singleShot(0, shell, [this, guard, target, current = std::move(current)] {
    if (!guard || !target || current() != target.data()) return;
    AppThemeController* appearance = AppAppearance::maybeOf(guard);
    if (!appearance) return;
    QPointer<SpaceModel> model(&modelFor(*target));
    // The callback holds the model weakly and reports no account once the model is gone.
    appearance->bindSpace(model, [model]() -> std::optional<QString> {
      return model ? model->accountId() : std::nullopt;
    });
  });
}

void ShellSpace::refresh(LibraryService& library) {
  SpaceModel& model = modelFor(library);
  if (!model.sync()) return;
  // The model lives while the cycle runs, even when the shell goes first.
  std::shared_ptr<SpaceModel> held = model_;
  // The pointer goes in as a parameter because a coroutine frame keeps its parameters, while
  // captures would vanish with the temporary lambda.
  detach(
      [](std::shared_ptr<SpaceModel> m) -> QCoro::Task<void> {
        QCoro::Task<void> cycle = m->refresh();
        co_await std::move(cycle);  // g++ 12: see docs/ARCHITECTURE.md
      }(std::move(held)),
      QStringLiteral("space refresh"));
}

}  // namespace cdl
