/*
 * Opens what the user picked, either straight from the local disk or through the source manager,
 * and gives the stream back if the pick is no longer wanted by the time it is open.
 */
#include "capabilities/playback/playback_launcher.h"

#include <QFileInfo>
#include <QUrl>

namespace cdl {

MediaUnavailable::MediaUnavailable(ResourceRef ref)
    : std::runtime_error(("MediaUnavailable(" + ref.id + ")").toStdString()),
      ref_(std::move(ref)) {}

QCoro::Task<std::shared_ptr<PlayableStream>> PlaybackLauncher::open(ResourceRef ref) {
  if (ref.instance == kLocalMediaInstance) {
    // A folder is no media file either.
    const QFileInfo file(ref.id);
    // A link whose target is gone also counts as missing, since exists() follows links.
    if (ref.id.isEmpty() || !file.exists() || file.isDir()) throw MediaUnavailable(ref);
    co_return PlayableStream::create(QUrl::fromLocalFile(ref.id));
  }
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<std::shared_ptr<PlayableStream>> resolving = sources_.resolve(ref);
  co_return co_await std::move(resolving);
}

QCoro::Task<std::optional<SourceSelection>> PlaybackLauncher::select(
    ResourceRef ref, QString name, std::function<bool()> stillWanted,
    std::optional<SourceEntry> entry) {
  // g++ 12: see docs/ARCHITECTURE.md
  QCoro::Task<std::shared_ptr<PlayableStream>> opening = open(ref);
  std::shared_ptr<PlayableStream> stream = co_await std::move(opening);
  // An empty callback counts as "no longer wanted", so the stream is released in that case too.
  if (stillWanted && stillWanted()) {
    co_return SourceSelection{std::move(entry), std::move(ref), std::move(name), std::move(stream)};
  }
  // Awaited before answering, so the caller can rely on the release having finished.
  QCoro::Task<void> releasing = stream->release();
  co_await std::move(releasing);
  co_return std::nullopt;
}

}  // namespace cdl
