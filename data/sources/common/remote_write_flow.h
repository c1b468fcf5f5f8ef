#pragma once

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "data/sources/common/remote_file_plugin.h"
#include "data/sources/common/source_writes.h"

namespace cdl::sources {

// What one protocol does for a new remote file; the order, the names and the clean-up are the
// flow's. Paths are absolute source paths, already admitted by the source's RemotePaths.
class RemoteWriteSteps {
 public:
  virtual ~RemoteWriteSteps() = default;

  // Before anything else, outside the flow's clean-up: a failure here passes on as it is.
  virtual QCoro::Task<void> open() { co_return; }
  // Interrupts the step in progress; called from the cancellation's listener.
  virtual void interrupt() {}

  // The folder exists afterwards (one call per segment below the base, outermost first).
  virtual QCoro::Task<void> makeFolder(QString path) = 0;
  // The number of the first candidate name worth trying (1: the name itself), asked once the
  // folders exist and before any byte is sent: a protocol that looks names up can fail early.
  virtual QCoro::Task<int> firstCandidate(QString /*folder*/, QString /*name*/) { co_return 1; }
  // The input's bytes under the temporary name, which nobody else uses; the length is checked
  // on the server afterwards.
  virtual QCoro::Task<void> upload(QString temporary,
                                   std::shared_ptr<CheckedWriteStream> input) = 0;
  // Whether something has the name; a protocol whose rename refuses to replace may answer false.
  virtual QCoro::Task<bool> exists(QString path) = 0;
  // Moves from to to; false when to exists (the next numbered name is tried).
  virtual QCoro::Task<bool> renameNoReplace(QString from, QString to) = 0;
  // Best effort, after a failed or cancelled write: the temporary name goes if this write made it.
  virtual QCoro::Task<void> remove(QString temporary) = 0;
  // After everything, failed or not.
  virtual QCoro::Task<void> close() { co_return; }
  // The failure as the caller sees it.
  virtual std::exception_ptr translate(std::exception_ptr error) { return error; }
};

struct RemoteWriteRequest {
  QString fileName;
  std::optional<QString> folder;  // relative to the base; "Cinderlux/Downloads" when none
  qint64 length = 0;
  int tempDigits = 24;
  WriteText tooManySameName = WriteText::TooManySameName;
  // A failure once the cancellation is set is reported as cancelled, whichever step noticed it.
  bool cancelledWins = false;
};

// Where a write may go: the folder a relative folder starts from, and the kind's check of a path
// (the admitted path, or permissionDenied). admit must not depend on the source object, which may
// go away while the write runs.
struct RemoteWritePlace {
  QString base;
  std::function<QString(const QString& path, bool folder)> admit;
};

// Checks the name and folder, makes the missing folders, uploads to ".cinderlux-<hex>.part" in
// the target folder and renames it to the first free one of the name and its forms numbered from
// firstCandidate to 99 (request.tooManySameName past that); the temporary file goes on any
// failure. Gives the placed path.
QCoro::Task<QString> runRemoteWrite(RemoteWriteSteps& steps, RemoteWritePlace place,
                                    RemoteWriteRequest request,
                                    std::shared_ptr<SourceByteStream> stream,
                                    std::shared_ptr<SourceWriteCancellation> cancellation);
// The same below the root of paths, admitted by it.
QCoro::Task<QString> runRemoteWrite(RemoteWriteSteps& steps, const RemotePaths& paths,
                                    RemoteWriteRequest request,
                                    std::shared_ptr<SourceByteStream> stream,
                                    std::shared_ptr<SourceWriteCancellation> cancellation);

}  // namespace cdl::sources
