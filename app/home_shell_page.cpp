/*
 * Builds the shell's home page once and hands the same page back on later builds while it still
 * exists, with its actions bound to the shell through pointers that turn null when the shell is
 * gone.
 */
#include "app/home_shell_page.h"

#include <QPointer>
#include <memory>

#include "core/async/detach.h"
#include "features/library/home/home_page.h"

namespace cdl {

namespace {

// The arguments are taken by value so that they live in the coroutine across its awaits, whatever
// happens to the caller's copies.
QCoro::Task<void> homeShellPlay(QPointer<AppShell> shell, SourceSelection selection) {
  if (!shell) {
    // Nobody plays it: the stream goes back.
    if (selection.stream) {
      QCoro::Task<void> releasing = selection.stream->release();
      co_await std::move(releasing);
    }
    co_return;
  }
  QCoro::Task<void> playing = shell->play(std::move(selection));
  co_await std::move(playing);
}

}  // namespace

AppShellFactories::Screen homePageFactory() {
  // Copies of the returned function share this pointer. It turns null when the page is destroyed,
  // and the next call then builds a new one.
  auto kept = std::make_shared<QPointer<HomePage>>();
  return [kept](const ShellContext& ctx) -> QWidget* {
    QPointer<AppShell> shell(qobject_cast<AppShell*>(ctx.shell));
    const int added = shell ? shell->addedVideos() : 0;
    if (HomePage* page = kept->data()) {
      page->rebuilt(added);
      return page;
    }
    HomePageOptions options;
    options.library = ctx.library;
    options.sources = ctx.sources;
    options.addVideoCount = added;
    options.onAddVideo = [shell] {
      if (shell) shell->addVideo();
    };
    options.onPlay = [shell](SourceSelection selection) {
      return homeShellPlay(shell, std::move(selection));
    };
    options.onPlayHistory = [shell](const LibraryRow& row) {
      if (!shell) return;
      const QString mediaId = rowText(row, "id");
      QString resourceId = rowText(row, "resource_id");
      detach(shell->playHistory(mediaId, resourceId), QStringLiteral("resume from home"));
    };
    auto* page = new HomePage(std::move(options));
    *kept = page;
    return page;
  };
}

}  // namespace cdl
