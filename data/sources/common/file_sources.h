#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "core/capabilities/contract_types.h"
#include "core/capabilities/source_capabilities.h"

namespace cdl::sources {

inline constexpr qint64 kMaxAttachmentBytes = 20 * 1024 * 1024;

// Refuses a call or a reference that names another instance (permissionDenied).
void checkOwnership(const QString& instanceId, const std::optional<ResourceRef>& ref,
                    const CallContext& context);

// Side files only (NFO and images) and a limit of 1 byte to 20 MiB, else invalidInput.
void validateAttachment(const ResourceRef& ref, qint64 limit);

// One page of a listing: folders first, then by lower-cased name (unless already sorted).
BrowseResult pageEntries(QList<SourceEntry>& entries, const BrowseRequest& request,
                         bool sorted = false);
void sortEntries(QList<SourceEntry>& entries);

// A stream with inner's address whose release releases inner and then disposes owner (the
// temporary source object made for this one playback), the latter also when the former fails.
std::shared_ptr<PlayableStream> streamOwning(std::shared_ptr<PlayableStream> inner,
                                             std::shared_ptr<SourceCapability> owner);
// Disposes a temporary source object, logging (not passing on) its failure.
QCoro::Task<void> disposeQuietly(std::shared_ptr<SourceCapability> owner);
// Awaits opening (a stream of the temporary source object owner) and gives it as streamOwning;
// when opening fails, owner is disposed and the failure passed on.
QCoro::Task<std::shared_ptr<PlayableStream>> openOwning(
    std::shared_ptr<SourceCapability> owner, QCoro::Task<std::shared_ptr<PlayableStream>> opening);

// Appends chunk to collected unless that would pass limit (then quotaExceeded "Attachment too
// large").
void appendCapped(QByteArray& collected, const QByteArray& chunk, qint64 limit);
// Collects chunks from next() until it gives an empty chunk, refusing to pass limit.
QByteArray readCapped(const std::function<QByteArray()>& next, qint64 limit);

// Keeps the newest listings of `held` (the newest first): at most maxFolders, and the newest ones
// whose entries (by entriesOf) stay within maxEntries together.
template <typename Held, typename EntriesOf>
void keepNewestListings(std::vector<Held>& held, int maxFolders, qsizetype maxEntries,
                        EntriesOf entriesOf) {
  qsizetype total = 0;
  for (auto it = held.begin(); it != held.end(); ++it) {
    total += entriesOf(*it);
    if (total > maxEntries || it - held.begin() >= maxFolders) {
      held.erase(it, held.end());
      return;
    }
  }
}

// The last listed folders of a plugin, sorted, so later pages of them need no new listing (a
// scan lists the next folders while it takes in one).
class DirectoryPages {
 public:
  using Clock = std::function<qint64()>;  // milliseconds on a steady clock
  static constexpr qint64 kMaxAgeMs = 120'000;
  static constexpr qsizetype kMaxCachedEntries = 200'000;  // of all the folders kept
  static constexpr int kMaxCachedFolders = 4;

  explicit DirectoryPages(Clock clock = {});

  BrowseResult store(const QString& path, QList<SourceEntry> entries, const BrowseRequest& request);
  std::optional<BrowseResult> cached(const QString& path, const BrowseRequest& request);
  void clear();

 private:
  struct Held {
    QString path;
    QList<SourceEntry> entries;
    qint64 at = 0;
  };
  Clock clock_;
  std::vector<Held> held_;  // the newest first
};

}  // namespace cdl::sources
