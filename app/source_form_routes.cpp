/*
 * Builds the pages for adding and editing sources from the arguments a route or the shell passes
 * in. registerSourceFormRoutes has to run before those routes are opened; it only stores builders,
 * and a page is made when its builder is called. A connector's form is returned at once, and a
 * coroutine hands it the secret later.
 */
#include "app/source_form_routes.h"

#include <QPointer>

#include "app/app_shell.h"
#include "capabilities/library/library_scanner.h"
#include "core/async/detach.h"
#include "data/library/library_service.h"
#include "features/sources/view/add_video_page.h"
#include "features/sources/view/source_instance_form.h"
#include "features/sources/view/source_routes.h"

namespace cdl {

namespace {

// Opens the offered source's sealed secret and hands it to the form that is already shown.
QCoro::Task<void> handConnectorSecret(QPointer<SourceInstanceForm> form,
                                      QPointer<SourceManager> manager, DiscoveredSource offered) {
  if (!manager) co_return;
  QCoro::Task<std::optional<QString>> opening = manager->connectorSecret(offered);
  const std::optional<QString> secret = co_await std::move(opening);
  // The form may be closed while the secret is being opened, so its pointer is tested after the
  // wait, not before.
  if (form && secret && !secret->isEmpty()) form->controller()->handSecret(*secret);
}

LibraryScanner* shellScanner(LibraryService* library) {
  return library ? library->findChild<LibraryScanner*>() : nullptr;
}

}  // namespace

void registerSourceFormRoutes(AppShellFactories& factories) {
  SourceRoutes::registerRoute(SourceRoutes::kSourceInstanceForm,
                              [](const SourceRouteArgs& args) -> QWidget* {
                                // The form's arguments are built before the page exists, so
                                // newSourceForm is given this empty holder; it is filled once the
                                // page is constructed and reads null again after the page is
                                // destroyed.
                                auto view = std::make_shared<QPointer<QWidget>>();
                                // Editing an existing source starts from empty arguments; only a
                                // new source goes through newSourceForm.
                                SourceFormArgs form =
                                    args.initial ? SourceFormArgs{}
                                                 : newSourceForm(view, args.manager, args.library);
                                form.manager = args.manager;
                                form.initial = args.initial;
                                QPointer<LibraryScanner> library(args.library);
                                form.fileSourceCount = [library](const QString& id) {
                                  return library ? int(library->fileSourcesOf(id).size()) : 0;
                                };
                                auto* page = new SourceInstanceForm(std::move(form));
                                *view = page;
                                return page;
                              });
  SourceRoutes::registerRoute(
      SourceRoutes::kConnectorSourceSetup, [](const SourceRouteArgs& args) -> QWidget* {
        // A missing manager, an offer that is absent or not enabled, or one without a kind yields
        // no page.
        if (!args.manager || !args.discovered || !args.discovered->enabled() ||
            !args.discovered->kind())
          return nullptr;
        auto view = std::make_shared<QPointer<QWidget>>();
        SourceFormArgs form =
            connectorSourceForm(view, args.manager, *args.discovered, args.library);
        auto* page = new SourceInstanceForm(std::move(form));
        *view = page;
        // The secret is fetched only when connectorConnection finds nothing for this offer; the
        // page does not wait for it.
        if (!connectorConnection(args.manager, *args.discovered))
          detach(handConnectorSecret(page, args.manager, *args.discovered),
                 QStringLiteral("Connector secret"));
        return page;
      });
  SourceRoutes::registerRoute(SourceRoutes::kAddVideoPage,
                              [](const SourceRouteArgs& args) -> QWidget* {
                                return new AddVideoPage(args.manager, args.library);
                              });
  factories.addVideoPage = [](const ShellContext& context,
                              std::function<void(bool)> done) -> QWidget* {
    return new AddVideoPage(context.sources, shellScanner(context.library), std::move(done));
  };
}

}  // namespace cdl
