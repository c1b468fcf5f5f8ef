#pragma once

#include <QCoroTask>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "capabilities/sources/source_manager.h"
#include "core/capabilities/contract_types.h"

namespace cdl {

// The instance id of a reference that names a file on this computer by its path.
inline const QString kLocalMediaInstance = QStringLiteral("@local");

// A local file named by a reference no longer exists. Its text is "MediaUnavailable(<path>)".
class MediaUnavailable : public std::runtime_error {
 public:
  explicit MediaUnavailable(ResourceRef ref);
  const ResourceRef& ref() const { return ref_; }

 private:
  ResourceRef ref_;
};

// Turns what the user chose to play into an opened stream. Holds nothing but its source manager
// and owns no stream once an operation returns. Main thread only.
class PlaybackLauncher {
 public:
  explicit PlaybackLauncher(SourceManager& sources) : sources_(sources) {}

  // A "@local" reference (exact spelling) opens its path as a file address with neither retry nor
  // release, or fails with MediaUnavailable; any other goes to SourceManager::resolve, whose
  // errors pass unchanged.
  QCoro::Task<std::shared_ptr<PlayableStream>> open(ResourceRef ref);

  // Opens the reference, then asks `stillWanted`: true hands the caller a selection that owns the
  // stream; false releases the stream before answering nothing. Open failures pass unchanged.
  QCoro::Task<std::optional<SourceSelection>> select(ResourceRef ref, QString name,
                                                     std::function<bool()> stillWanted,
                                                     std::optional<SourceEntry> entry = {});

 private:
  SourceManager& sources_;
};

}  // namespace cdl
