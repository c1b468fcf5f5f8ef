/*
 * Fetches a folder page by page and gathers the kept entries, the next offset and an error text.
 * load() marks itself loading and clears stale state before it suspends, and stores the outcome
 * only if the loader still exists.
 */
#include "features/sources/view/paged_folder_loader.h"

#include <QWidget>

#include "capabilities/sources/source_manager.h"
#include "core/capabilities/plugin_exception.h"
#include "l10n/file_source_texts.h"

namespace cdl {

PagedFolderLoader::PagedFolderLoader(SourceManager* sources, QString sourceId,
                                     FileSourceText fallbackError, Keep keep, QWidget* page)
    : QObject(page),
      sources_(sources),
      sourceId_(std::move(sourceId)),
      fallbackError_(fallbackError),
      page_(page),
      keep_(std::move(keep)) {}

QCoro::Task<bool> PagedFolderLoader::load(std::optional<ResourceRef> folder, bool more) {
  QPointer<PagedFolderLoader> self(this);
  loading_ = true;
  error_.reset();
  if (!more) {
    entries_.clear();
    nextOffset_.reset();
  }
  BrowseRequest request;
  request.parent = std::move(folder);
  request.offset = more ? nextOffset_.value_or(0) : 0;
  request.limit = kPageSize;
  std::optional<BrowseResult> result;
  std::optional<QString> failure;
  if (!sources_) {
    failure = QString();
  } else {
    // g++ 12: see docs/ARCHITECTURE.md
    QCoro::Task<BrowseResult> browsing = sources_->browse(sourceId_, request);
    try {
      result = co_await std::move(browsing);
    } catch (const PluginException& e) {
      failure = e.message();
    } catch (const std::exception&) {
      failure = QString();
    }
  }
  if (!self) co_return false;
  // A missing manager, an exception of another type and a plugin exception without a message all
  // arrive here as an empty string and get the fallback text.
  if (failure && failure->isEmpty()) failure = fileSourceText(page_, fallbackError_);
  if (result) {
    for (const SourceEntry& entry : result->entries)
      if (!keep_ || keep_(entry)) entries_ << entry;
    // Set only on success, so after a failed further page the old offset stays and load() with
    // more asks for that page again.
    nextOffset_ = result->nextOffset;
  }
  error_ = failure;
  loading_ = false;
  co_return true;
}

}  // namespace cdl
