/*
 * Shows how much scraped metadata the library holds, lets the user pick the image cache limit and
 * clears all scraped metadata on request. Widgets are not updated in place: refresh(), clear() and
 * setQuota() change member state and call rebuild(), which swaps in a new tree made by build().
 * Item count and database size come from the library's metadata repository, the cache size from an
 * artwork service the section owns. The three coroutines run detached, so each holds a QPointer to
 * the section and checks it after waiting, before touching members again. While clear() has busy_
 * set, new calls of all three return at once.
 */
#include "features/settings/scrape_management_section.h"

#include <QCoroTimer>
#include <QVBoxLayout>
#include <chrono>

#include "capabilities/artwork/artwork_service.h"
#include "capabilities/sources/source_manager.h"
#include "core/async/detach.h"
#include "core/format/format_bytes.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"
#include "data/metadata/tmdb/tmdb_config.h"
#include "l10n/metadata_settings_texts.h"
#include "ui/adaptive/settings_sheets.h"
#include "ui/components/app_alert.h"
#include "ui/components/app_text.h"
#include "ui/components/content_state.h"
#include "ui/components/settings_section.h"

namespace cdl {

namespace {

// In megabytes. Each number also serves, as text, as the key of its menu entry.
const QList<int> kScrapeQuotaChoices{128, 256, 512, 1024, 2048};

QString scrapeText(const QWidget* context, MetadataSettingsText id) {
  return metadataSettingsText(context, id);
}

// Integer division, so choices from 1024 up should be whole multiples of 1024: 2048 reads "2 GB",
// but 1536 would read "1 GB".
QString scrapeQuotaLabel(int megabytes) {
  if (megabytes < 1024) return QString::number(megabytes) + QStringLiteral(" MB");
  return QString::number(megabytes / 1024) + QStringLiteral(" GB");
}

}  // namespace

ScrapeManagementSection::ScrapeManagementSection(LibraryService* library, SourceManager* sources,
                                                 std::function<QCoro::Task<QString>()> cacheParent,
                                                 QWidget* parent)
    : QWidget(parent), library_(library), sources_(sources), cacheParent_(std::move(cacheParent)) {
  setObjectName(QStringLiteral("scrape-management"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // start() on a running single-shot timer restarts it, so each change pushes the refresh back:
  // changes at 0 s, 1 s and 1.5 s give one refresh at 3.5 s.
  refreshTimer_.setSingleShot(true);
  refreshTimer_.setInterval(kRefreshDelayMs);
  connect(&refreshTimer_, &QTimer::timeout, this,
          [this] { detach(refresh(), QStringLiteral("scraped metadata refresh")); });
  if (library_) {
    // A burst of changes refreshes once, 2 s after the last.
    connect(library_, &LibraryService::changed, this, [this] { refreshTimer_.start(); });
  }
  // Puts the "calculating" texts in place before the first refresh, which replaces them. If
  // nothing in that refresh has to wait, it ends inside this constructor, before a caller can
  // connect to refreshed().
  rebuild();
  detach(refresh(), QStringLiteral("scraped metadata refresh"));
}

// Must be defined here, where ArtworkService is a complete type; the header just declares it.
// dispose() runs while the service still exists, and the unique_ptr frees it afterwards.
ScrapeManagementSection::~ScrapeManagementSection() {
  refreshTimer_.stop();
  if (artwork_) artwork_->dispose();
}

// Null when there is no source manager, so callers must test the result. The section keeps
// ownership.
ArtworkService* ScrapeManagementSection::artwork() {
  if (!artwork_ && sources_) {
    // Made as the shell makes its own: locked selections and the library file keep their images.
    ArtworkServiceOptions options;
    // The callback holds a QPointer of its own and not the section, so it returns an empty list
    // once the library service is gone.
    QPointer<LibraryService> library = library_;
    options.retainedArtwork = [library]() -> QList<ArtworkDescriptor> {
      if (!library) return {};
      return library->repository().metadata().retainedArtwork();
    };
    if (library_) options.retainedLibraryPath = library_->repository().databasePath();
    options.imageHost = QString::fromLatin1(kTmdbImageHostName);
    options.cacheParent = cacheParent_;
    artwork_ = std::make_unique<ArtworkService>(sources_, options);
  }
  return artwork_.get();
}

// Reads the stored limit once and then answers from quotaMb_, which setQuota() overwrites. A limit
// changed elsewhere later does not show in this section.
int ScrapeManagementSection::quotaMb() {
  if (!quotaMb_) quotaMb_ = sources_ ? sources_->artworkCacheQuotaMb() : 256;
  return *quotaMb_;
}

QCoro::Task<void> ScrapeManagementSection::refresh() {
  QPointer<ScrapeManagementSection> self(this);
  // A refresh asked for during a clear is dropped, not queued; clear() runs one itself when it is
  // done.
  if (busy_ || !library_) co_return;
  // Counted before the waiting below, so a higher count means a refresh has begun, not that its
  // figures are on show.
  ++refreshes_;
  // First the database bytes, second the item count. If the read fails both stay 0, and the card
  // shows zeros instead of staying on "calculating".
  std::pair<int64_t, int64_t> stats{0, 0};
  try {
    stats = library_->repository().metadata().scrapedStats();
  } catch (const std::exception&) {
    CDL_WARN("metadata") << "Reading the scraped metadata statistics failed:"
                         << currentExceptionText();
  }
  qint64 cache = 0;
  if (ArtworkService* service = artwork()) {
    QCoro::Task<qint64> measuring = service->cacheBytes();
    try {
      cache = co_await std::move(measuring);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      cache = 0;
    }
  }
  if (!self) co_return;
  self->databaseBytes_ = stats.first;
  self->scrapedItems_ = stats.second;
  self->imageCacheBytes_ = cache;
  self->rebuild();
  emit self->refreshed();
}

// Every widget of the card is new after this call, so look widgets up again by object name instead
// of keeping pointers to them.
void ScrapeManagementSection::rebuild() {
  replaceContent(this, content_, build());
  emit rebuilt();
}

QWidget* ScrapeManagementSection::build() {
  using T = MetadataSettingsText;
  // Stands for all three figures: refresh() sets them together without waiting in between, so once
  // the count has a value the two sizes can be dereferenced as well.
  const bool known = scrapedItems_.has_value();
  const QString calculating = scrapeText(this, T::Calculating);

  SettingsRow::Options count;
  auto* countValue = new AppText(
      known ? QString::number(*scrapedItems_) + scrapeText(this, T::ItemsSuffix) : calculating,
      AppTextRole::Muted);
  countValue->setObjectName(QStringLiteral("scrape-count"));
  count.trailing = countValue;
  auto* countRow = new SettingsRow(scrapeText(this, T::ScrapedItems), count);
  countRow->setObjectName(QStringLiteral("scrape-count-row"));

  SettingsRow::Options size;
  auto* sizeValue = new AppText(
      known ? formatBytes(*databaseBytes_ + *imageCacheBytes_) : calculating, AppTextRole::Muted);
  sizeValue->setObjectName(QStringLiteral("scrape-size"));
  size.trailing = sizeValue;
  if (known)
    size.description = scrapeText(this, T::DatabasePrefix) + formatBytes(*databaseBytes_) +
                       scrapeText(this, T::ImageCachePrefix) + formatBytes(*imageCacheBytes_);
  auto* sizeRow = new SettingsRow(scrapeText(this, T::StorageUsed), size);
  sizeRow->setObjectName(QStringLiteral("scrape-size-row"));

  SettingsChoiceRow::Options choices;
  // The key is the plain number and the label its readable form, such as "1024" and "1 GB"; the
  // callback below turns the key back into megabytes with toInt().
  for (int mb : kScrapeQuotaChoices)
    choices << qMakePair(QString::number(mb), scrapeQuotaLabel(mb));
  QPointer<ScrapeManagementSection> guard(this);
  auto* limit = new SettingsChoiceRow(
      scrapeText(this, T::ImageCacheLimit), QString::number(quotaMb()), choices,
      [guard](const QString& key) {
        if (guard) detach(guard->setQuota(key.toInt()), QStringLiteral("image cache limit"));
      },
      scrapeText(this, T::ImageCacheLimitDescription), !busy_);
  limit->setObjectName(QStringLiteral("artwork-cache-limit"));
  limit->setEnabled(!busy_);
  limit->setAccessibleName(scrapeText(this, T::ImageCacheLimit));

  SettingsRow::Options clearing;
  clearing.destructive = true;
  const bool clearEnabled = !busy_ && known;
  // The row's enabled state is fixed when the card is built, so the tap tests the current state
  // again.
  clearing.onTap = [this] {
    if (!busy_ && scrapedItems_) detach(clear(), QStringLiteral("clearing scraped metadata"));
  };
  auto* clearRow = new SettingsRow(scrapeText(this, T::ClearAll), clearing);
  clearRow->setObjectName(QStringLiteral("scrape-clear"));
  clearRow->setEnabled(clearEnabled);

  QList<QWidget*> rows{countRow, sizeRow, limit, clearRow};
  if (busy_) {
    auto* progress = new AppProgressBar;
    progress->setObjectName(QStringLiteral("scrape-progress"));
    progress->setAccessibleName(scrapeText(this, T::ClearAll));
    rows << progress;
  }
  // The message outlives refreshes: refresh() leaves it alone, and it goes when the next clear is
  // confirmed or another limit is chosen.
  if (!message_.isEmpty()) {
    auto* alert = new AppAlert(message_, {}, nullptr,
                               messageIsError_ ? FeedbackKind::Error : FeedbackKind::Success);
    alert->setObjectName(QStringLiteral("scrape-message"));
    rows << alert;
  }
  auto* section = new SettingsSection(scrapeText(this, T::ScrapedMetadata), rows);
  section->setObjectName(QStringLiteral("scrape-section"));
  return section;
}

QCoro::Task<void> ScrapeManagementSection::clear() {
  using T = MetadataSettingsText;
  QPointer<ScrapeManagementSection> self(this);
  if (busy_) co_return;
  QCoro::Task<bool> asking = showSettingsConfirm(
      this, scrapeText(this, T::Cancel), scrapeText(this, T::ClearAll),
      scrapeText(this, T::ClearAllText), scrapeText(this, T::ClearAllQuestion), true);
  const bool confirmed = co_await std::move(asking);
  // busy_ is not set while the dialog is open, so another clear may have started, or the section
  // or library may have gone, by the time the answer arrives.
  if (!confirmed || !self || self->busy_ || !self->library_) co_return;
  self->busy_ = true;
  self->message_.clear();
  self->rebuild();
  // Lets the progress bar show before the work starts.
  QCoro::Task<> pausing = QCoro::sleepFor(std::chrono::milliseconds(50));
  co_await std::move(pausing);
  if (!self || !self->library_) co_return;
  // The clear runs to its end in the library service even when the section goes.
  bool cleared = true;
  QCoro::Task<void> clearing = self->library_->clearScrapedMetadata();
  try {
    co_await std::move(clearing);  // g++ 12: see docs/ARCHITECTURE.md
  } catch (const std::exception&) {
    cleared = false;
    CDL_WARN("metadata") << "Clearing scraped metadata failed:" << currentExceptionText();
  }
  if (!self) co_return;
  // Images are emptied after the metadata is cleared, and not at all if that failed. An error here
  // is logged; the message reports on the metadata.
  if (cleared) {
    if (ArtworkService* service = self->artwork()) {
      QCoro::Task<void> emptying = service->clear();
      try {
        co_await std::move(emptying);  // g++ 12: see docs/ARCHITECTURE.md
      } catch (const std::exception&) {
        CDL_WARN("metadata") << "Clearing the image cache failed:" << currentExceptionText();
      }
    }
    if (!self) co_return;
    self->message_ = scrapeText(self, T::ClearDone);
    self->messageIsError_ = false;
  } else {
    self->message_ = scrapeText(self, T::ClearFailed);
    self->messageIsError_ = true;
  }
  // Must be false before refresh() is called, or refresh() would return at its first check and
  // leave the old count on show.
  self->busy_ = false;
  // Shows the outcome right away; the new figures follow when refresh() has measured the cache.
  self->rebuild();
  QCoro::Task<void> refreshing = self->refresh();
  co_await std::move(refreshing);
}

QCoro::Task<void> ScrapeManagementSection::setQuota(int megabytes) {
  QPointer<ScrapeManagementSection> self(this);
  if (busy_) co_return;
  // Taken before quotaMb_ is overwritten, both to return to on failure and to tell whether the
  // limit went down.
  const int previous = quotaMb();
  quotaMb_ = megabytes;
  message_.clear();
  // Shows the new choice before it is saved.
  rebuild();
  bool ok = true;
  if (sources_) {
    QCoro::Task<void> saving = sources_->setArtworkCacheQuotaMb(megabytes);
    try {
      co_await std::move(saving);  // g++ 12: see docs/ARCHITECTURE.md
    } catch (const std::exception&) {
      ok = false;
      CDL_WARN("metadata") << "Saving the image cache limit failed:" << currentExceptionText();
    }
  } else {
    // Without a source manager there is nowhere to store the limit, so the choice counts as not
    // saved.
    ok = false;
  }
  if (!self) co_return;
  // Going from 256 to 1024 leaves the cached files alone, while 1024 to 128 trims them. Trimming
  // comes after the save, so a limit that was not stored evicts nothing.
  if (ok && megabytes < previous) {
    if (ArtworkService* service = self->artwork()) {
      QCoro::Task<void> trimming = service->trim();
      try {
        co_await std::move(trimming);  // g++ 12: see docs/ARCHITECTURE.md
      } catch (const std::exception&) {
        ok = false;
        CDL_WARN("metadata") << "Trimming the image cache failed:" << currentExceptionText();
      }
    }
    if (!self) co_return;
  }
  if (!ok) {
    self->quotaMb_ = previous;
    self->message_ = scrapeText(self, MetadataSettingsText::PreferencesNotSaved);
    self->messageIsError_ = true;
    self->rebuild();
    co_return;
  }
  QCoro::Task<void> refreshing = self->refresh();
  co_await std::move(refreshing);
}

}  // namespace cdl
