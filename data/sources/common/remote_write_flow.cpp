#include "data/sources/common/remote_write_flow.h"

namespace cdl::sources {

QCoro::Task<QString> runRemoteWrite(RemoteWriteSteps& steps, const RemotePaths& paths,
                                    RemoteWriteRequest request,
                                    std::shared_ptr<SourceByteStream> stream,
                                    std::shared_ptr<SourceWriteCancellation> cancellation) {
  validateWriteName(request.fileName);
  const QString target = paths.check(writeFolder(paths.root(), request.folder), true);
  paths.check(RemotePaths::join(target, request.fileName));

  co_await steps.open();
  SourceWriteCancellation::Unregister unlisten;
  if (cancellation) unlisten = cancellation->listen([&steps]() { steps.interrupt(); });

  std::optional<QString> temporary;
  std::optional<QString> placed;
  std::exception_ptr error;
  try {
    // The folders on the way, below the root (which is never created).
    QString walked = paths.root();
    for (const QString& segment :
         paths.relative(target).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
      walked = RemotePaths::join(walked, segment);
      co_await steps.makeFolder(walked);
    }

    // Bytes go to a temporary name first: an interrupted write never leaves a short file under
    // the name the user will see.
    temporary = RemotePaths::join(target, writeTempName(request.tempDigits));
    auto checked = checkedWriteStream(stream, request.length, cancellation);
    co_await steps.upload(*temporary, checked);

    // Claim the first free name by renaming; a rename never replaces an existing file.
    for (int n = 1; n <= kMaxWriteNameNumber && !placed; ++n) {
      checkWriteCancelled(cancellation);
      const QString candidate =
          paths.check(RemotePaths::join(target, numberedWriteName(request.fileName, n)));
      if (co_await steps.exists(candidate)) continue;
      if (co_await steps.renameNoReplace(*temporary, candidate)) placed = candidate;
    }
    if (!placed) throw writeError(ErrorCode::conflict, WriteText::TooManySameName);
  } catch (...) {
    error = std::current_exception();
  }

  if (error && temporary) co_await steps.remove(*temporary);
  if (unlisten) unlisten();
  co_await steps.close();
  if (error) std::rethrow_exception(steps.translate(error));
  co_return *placed;
}

}  // namespace cdl::sources
