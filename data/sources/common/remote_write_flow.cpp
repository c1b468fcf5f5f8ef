#include "data/sources/common/remote_write_flow.h"

namespace cdl::sources {

namespace {

// The folders, the upload and the claim of a free name; *temporary is set once the upload's
// name is chosen, so the caller knows what to clean up after a failure.
QCoro::Task<QString> placeRemoteWrite(RemoteWriteSteps& steps, const RemoteWritePlace& place,
                                      const RemoteWriteRequest& request, QString target,
                                      std::shared_ptr<SourceByteStream> stream,
                                      std::shared_ptr<SourceWriteCancellation> cancellation,
                                      std::optional<QString>* temporary) {
  // The folders on the way, below the base (which is never created).
  QString walked = place.base;
  for (const QString& segment :
       target.mid(place.base.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
    walked = RemotePaths::join(walked, segment);
    co_await steps.makeFolder(walked);
  }
  const int first = co_await steps.firstCandidate(target, request.fileName);

  // Bytes go to a temporary name first: an interrupted write never leaves a short file under
  // the name the user will see.
  *temporary = RemotePaths::join(target, writeTempName(request.tempDigits));
  const QString uploaded = **temporary;
  auto checked = checkedWriteStream(stream, request.length, cancellation);
  co_await steps.upload(uploaded, checked);

  // Claim the first free name by renaming; a rename never replaces an existing file.
  for (int n = first; n <= kMaxWriteNameNumber; ++n) {
    checkWriteCancelled(cancellation);
    const QString candidate =
        place.admit(RemotePaths::join(target, numberedWriteName(request.fileName, n)), false);
    if (co_await steps.exists(candidate)) continue;
    if (co_await steps.renameNoReplace(uploaded, candidate)) co_return candidate;
  }
  throw writeError(ErrorCode::conflict, request.tooManySameName);
}

}  // namespace

QCoro::Task<QString> runRemoteWrite(RemoteWriteSteps& steps, RemoteWritePlace place,
                                    RemoteWriteRequest request,
                                    std::shared_ptr<SourceByteStream> stream,
                                    std::shared_ptr<SourceWriteCancellation> cancellation) {
  validateWriteName(request.fileName);
  const QString target = place.admit(writeFolder(place.base, request.folder), true);
  place.admit(RemotePaths::join(target, request.fileName), false);

  co_await steps.open();
  SourceWriteCancellation::Unregister unlisten;
  if (cancellation) unlisten = cancellation->listen([&steps]() { steps.interrupt(); });

  std::optional<QString> temporary;
  std::optional<QString> placed;
  std::exception_ptr error;
  auto placing = placeRemoteWrite(steps, place, request, target, stream, cancellation, &temporary);
  try {
    placed = co_await std::move(placing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (...) {
    error = std::current_exception();
  }

  if (error && temporary) co_await steps.remove(*temporary);
  if (unlisten) unlisten();
  co_await steps.close();
  if (error) {
    const std::exception_ptr translated = steps.translate(error);
    if (request.cancelledWins && cancellation && cancellation->cancelled())
      throw writeError(ErrorCode::cancelled, WriteText::Cancelled);
    std::rethrow_exception(translated);
  }
  co_return *placed;
}

QCoro::Task<QString> runRemoteWrite(RemoteWriteSteps& steps, const RemotePaths& paths,
                                    RemoteWriteRequest request,
                                    std::shared_ptr<SourceByteStream> stream,
                                    std::shared_ptr<SourceWriteCancellation> cancellation) {
  RemoteWritePlace place{paths.root(), [paths](const QString& path, bool folder) {
                           return paths.check(path, folder);
                         }};
  return runRemoteWrite(steps, std::move(place), std::move(request), std::move(stream),
                        std::move(cancellation));
}

}  // namespace cdl::sources
