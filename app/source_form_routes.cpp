#include "app/source_form_routes.h"

#include "app/app_shell.h"
#include "features/sources/view/add_video_page.h"

namespace cdl {

void registerSourceFormRoutes(AppShellFactories& factories) {
  factories.addVideoPage = [](const ShellContext& context,
                              std::function<void(bool)> done) -> QWidget* {
    return new AddVideoPage(context.sources, context.library, std::move(done));
  };
}

}  // namespace cdl
