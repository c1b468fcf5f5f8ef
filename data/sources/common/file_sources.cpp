/*
 * Gives the file sources their shared checks, paging, capped reading and stream ownership. A fresh
 * listing goes through DirectoryPages::store(), which sorts it, cuts the requested page and keeps
 * the rest, so that cached() can serve later offsets. A playback with its own temporary source
 * object goes through openOwning(), which ties that object's disposal to the stream's release.
 * Refusals are thrown as PluginException with a text from fileText().
 */
#include "data/sources/common/file_sources.h"

#include <algorithm>
#include <chrono>

#include "core/util/logging.h"
#include "data/sources/common/file_source_texts.h"

namespace cdl::sources {

void checkOwnership(const QString& instanceId, const std::optional<ResourceRef>& ref,
                    const CallContext& context) {
  // The context must always match; a reference is checked only when there is one, so calls without
  // a resource pass on the context alone.
  if (context.instanceId != instanceId || (ref && ref->instance != instanceId)) {
    throw PluginException(ErrorCode::permissionDenied, fileText(FileText::NotThisSource), false);
  }
}

void validateAttachment(const ResourceRef& ref, qint64 limit) {
  static const char* const kSuffixes[] = {".nfo", ".jpg", ".jpeg", ".png", ".webp"};
  const bool known =
      std::any_of(std::begin(kSuffixes), std::end(kSuffixes), [&](const char* suffix) {
        // Only the end of the id counts, in either case: "POSTER.JPG" passes, "film.nfo.txt" does
        // not.
        return ref.id.endsWith(QLatin1String(suffix), Qt::CaseInsensitive);
      });
  // An out-of-range limit is refused, not clamped: 0 and 20971521 throw, 1 and 20971520 pass.
  if (limit < 1 || limit > kMaxAttachmentBytes || !known) {
    throw PluginException(ErrorCode::invalidInput, fileText(FileText::UnsupportedAttachment),
                          false);
  }
}

void sortEntries(QList<SourceEntry>& entries) {
  // Lower-case each name once: a 100 000-entry folder is sorted on every first page.
  std::vector<std::pair<QString, qsizetype>> keys;
  keys.reserve(entries.size());
  for (qsizetype i = 0; i < entries.size(); ++i) keys.emplace_back(entries[i].name.toLower(), i);
  // Sorts the keys alone. The comparator looks up isFolder through the saved index, so entries
  // must keep its order until the sort is done.
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool fa = entries[a.second].isFolder;
    const bool fb = entries[b.second].isFolder;
    if (fa != fb) return fa;
    return QStringView(a.first).compare(QStringView(b.first), Qt::CaseSensitive) < 0;
  });
  QList<SourceEntry> sorted;
  sorted.reserve(entries.size());
  // Each index occurs once in keys, so every entry is moved out exactly once.
  for (const auto& key : keys) sorted.append(std::move(entries[key.second]));
  entries = std::move(sorted);
}

BrowseResult pageEntries(QList<SourceEntry>& entries, const BrowseRequest& request, bool sorted) {
  if (!sorted) sortEntries(entries);
  const qint64 length = entries.size();
  // Both bounds are clamped to the list, so an offset past the end gives an empty page. With 120
  // entries, offset 100 and limit 50 give start 100 and end 120: 20 entries and no nextOffset.
  // Offset 0 gives 50 entries and nextOffset 50.
  const qint64 end = std::clamp<qint64>(request.offset + request.limit, 0, length);
  const qint64 start = std::clamp<qint64>(request.offset, 0, length);
  BrowseResult result;
  if (end > start) result.entries = entries.mid(start, end - start);
  if (end < length) result.nextOffset = end;
  return result;
}

QCoro::Task<void> disposeQuietly(std::shared_ptr<SourceCapability> owner) {
  if (!owner) co_return;
  try {
    auto disposing = owner->dispose();
    co_await std::move(disposing);
  } catch (const std::exception& e) {
    CDL_WARN("sources") << "Disposing a playback's source object failed:" << e.what();
  }
}

QCoro::Task<std::shared_ptr<PlayableStream>> openOwning(
    std::shared_ptr<SourceCapability> owner, QCoro::Task<std::shared_ptr<PlayableStream>> opening) {
  std::shared_ptr<PlayableStream> inner;
  std::exception_ptr failure;
  try {
    inner = co_await std::move(opening);
  } catch (...) {
    // C++ forbids co_await inside a catch handler, so the failure is stored here and the disposal
    // awaited after the block.
    failure = std::current_exception();
  }
  if (failure) {
    auto disposing = disposeQuietly(owner);
    co_await std::move(disposing);
    std::rethrow_exception(failure);
  }
  co_return streamOwning(std::move(inner), std::move(owner));
}

namespace {
// Takes both pointers by value so the coroutine frame keeps the objects alive while suspended,
// even if the callback that started it is gone. The owner is disposed only after the release has
// ended, and a release failure is rethrown last.
QCoro::Task<void> releaseThenDispose(std::shared_ptr<PlayableStream> inner,
                                     std::shared_ptr<SourceCapability> owner) {
  std::exception_ptr failure;
  try {
    auto releasing = inner->release();
    co_await std::move(releasing);
  } catch (...) {
    failure = std::current_exception();
  }
  auto disposing = disposeQuietly(owner);
  co_await std::move(disposing);
  if (failure) std::rethrow_exception(failure);
}
}  // namespace

std::shared_ptr<PlayableStream> streamOwning(std::shared_ptr<PlayableStream> inner,
                                             std::shared_ptr<SourceCapability> owner) {
  const QUrl uri = inner->uri();
  PlayableStream::ReleaseCallback release = [inner, owner]() {
    return releaseThenDispose(inner, owner);
  };
  return PlayableStream::create(uri, {}, std::move(release));
}

void appendCapped(QByteArray& collected, const QByteArray& chunk, qint64 limit) {
  // Checked before appending, so collected is unchanged when this throws. Reaching the limit
  // exactly is allowed: with 8 bytes held and a limit of 10, a chunk of 2 fits and one of 3
  // throws.
  if (qint64(collected.size()) + chunk.size() > limit) {
    throw PluginException(ErrorCode::quotaExceeded, fileText(FileText::AttachmentTooLarge), false);
  }
  collected.append(chunk);
}

QByteArray readCapped(const std::function<QByteArray()>& next, qint64 limit) {
  QByteArray collected;
  // An empty chunk ends the read, so next() must not return one merely because no data has arrived
  // yet.
  for (QByteArray chunk = next(); !chunk.isEmpty(); chunk = next())
    appendCapped(collected, chunk, limit);
  return collected;
}

DirectoryPages::DirectoryPages(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    // A steady clock keeps the age of a listing independent of changes to the system time.
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

BrowseResult DirectoryPages::store(const QString& path, QList<SourceEntry> entries,
                                   const BrowseRequest& request) {
  // Must come before the move below: it sorts entries in place, and cached() later pages the held
  // list as already sorted.
  BrowseResult page = pageEntries(entries, request);
  // Runs even when the new listing is too large to keep, so cached() cannot go on serving the old
  // one for this path.
  std::erase_if(held_, [&path](const Held& held) { return held.path == path; });
  // A listing over the cap is not inserted at all. At the front it would push the running total
  // past the cap at once, and keepNewestListings() would drop every folder.
  if (entries.size() <= kMaxCachedEntries) {
    held_.insert(held_.begin(), Held{path, std::move(entries), clock_()});
    keepNewestListings(held_, kMaxCachedFolders, kMaxCachedEntries,
                       [](const Held& held) { return held.entries.size(); });
  }
  return page;
}

std::optional<BrowseResult> DirectoryPages::cached(const QString& path,
                                                   const BrowseRequest& request) {
  // Offset 0 asks for a fresh listing, so the caller has to list again and call store(); only
  // later pages come from here.
  if (request.offset == 0) return std::nullopt;
  for (Held& held : held_) {
    if (held.path != path) continue;
    // An age of exactly 120000 ms is still served. An expired listing stays in held_ until store()
    // replaces it or pushes it out, or clear() runs.
    if (clock_() - held.at > kMaxAgeMs) return std::nullopt;
    return pageEntries(held.entries, request, true);
  }
  return std::nullopt;
}

void DirectoryPages::clear() { held_.clear(); }

}  // namespace cdl::sources
