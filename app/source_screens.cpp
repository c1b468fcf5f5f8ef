/*
 * Makes the shell's sources page and supplies what it needs from its window: the scanner found
 * under the library, a way to play a selection, and the account sync route. A selection goes to
 * the shell, or has its stream released when no shell is left to take it.
 */
#include "app/source_screens.h"

#include <QPointer>

#include "capabilities/library/library_scanner.h"
#include "core/async/detach.h"
#include "data/library/library_service.h"
#include "features/settings/account_sync_page.h"
#include "features/sources/view/file_source_routes.h"
#include "features/sources/view/source_page.h"
#include "features/sources/view/source_routes.h"

namespace cdl {

namespace {

QCoro::Task<void> releaseUnplayed(SourceSelection selection) {
  if (!selection.stream) co_return;
  auto releasing = selection.stream->release();
  co_await std::move(releasing);
}

}  // namespace

AppShellFactories::Screen sourcePageFactory() {
  registerFileSourceRoutes();
  return [](const ShellContext& ctx) -> QWidget* {
    QPointer<AppShell> shell(qobject_cast<AppShell*>(ctx.shell));
    LibraryScanner* scanner = ctx.library ? ctx.library->findChild<LibraryScanner*>() : nullptr;
    auto play = [shell](SourceSelection selection) {
      // The shell owns the selection from here; without it nobody plays it.
      if (shell)
        detach(shell->play(std::move(selection)), QStringLiteral("sources play"));
      else
        detach(releaseUnplayed(std::move(selection)), QStringLiteral("sources release"));
    };
    // "Sync space": the sharing and sync page over this window's library, without playback.
    QPointer<LibraryService> library(ctx.library);
    // This runs each time a page is built, so the route is registered again with the library of
    // the latest window; the weak pointer gives the sync page null if that library has gone.
    SourceRoutes::registerRoute(SourceRoutes::kAccountSyncPage,
                                [library](const SourceRouteArgs& args) -> QWidget* {
                                  return AccountSyncPage::overview(library.data(), args.manager);
                                });
    return new SourcePage(ctx.sources, scanner, play);
  };
}

}  // namespace cdl
