// The file-source counts screens show, read on the library's query thread.
#include <QPointer>
#include <QTimer>
#include <algorithm>

#include "capabilities/library/library_scanner.h"
#include "core/async/detach.h"
#include "core/util/logging.h"
#include "data/library/library_service.h"

namespace cdl {

// Answers at once from the cache, empty until a first read has landed; newer values arrive later
// through fileSourceCountsChanged. Clearing scanning lets the next knownScannedMediaCount call
// force a read again.
std::optional<MetadataProgress> LibraryScanner::knownMetadataProgress(const QString& fileSourceId) {
  KnownCounts& counts = known_[fileSourceId];
  counts.scanning = false;
  askCounts(fileSourceId);
  return counts.progress;
}

std::optional<qint64> LibraryScanner::knownScannedMediaCount(const QString& fileSourceId) {
  KnownCounts& counts = known_[fileSourceId];
  if (!counts.scanning) {
    counts.scanning = true;
    // A source not asked about as scanning may be up to date yet hold no files found, and
    // askCounts would skip it. Later calls during the same scan don't force a read.
    counts.stale = true;
  }
  askCounts(fileSourceId);
  return counts.scanned;
}

void LibraryScanner::watchCounts(const QString& fileSourceId, bool watching) {
  KnownCounts& counts = known_[fileSourceId];
  // Clamped so that an unmatched release can't swallow the next watch: 0 - 1 stays 0, and the
  // following watch gives 1.
  counts.watchers = std::max(0, counts.watchers + (watching ? 1 : -1));
  if (watching) askCounts(fileSourceId);
}

void LibraryScanner::askCounts(const QString& fileSourceId) {
  if (!known_.value(fileSourceId).stale || service_.isClosing()) return;
  if (countsAsked_) return;
  countsAsked_ = true;
  // One turn later: every row of a rebuild asks before the one request goes.
  QTimer::singleShot(0, this, [this] {
    // A running readCounts sees countsAsked_ in its loop and makes another pass, so two reads
    // never overlap.
    if (!countsReading_) detach(readCounts(), QStringLiteral("file source counts"));
  });
}

QCoro::Task<void> LibraryScanner::readCounts() {
  QPointer<LibraryScanner> self(this);
  countsReading_ = true;
  while (self && countsAsked_ && !service_.isClosing()) {
    // Cleared before the await, like each stale flag below, so that a request made during the read
    // survives and causes another pass.
    countsAsked_ = false;
    Json sources = Json::array();
    for (auto it = known_.begin(); it != known_.end(); ++it) {
      if (!it->stale) continue;
      it->stale = false;
      Json source = Json{{"id", it.key().toStdString()}, {"revision", it->revision}};
      // Only a scanning source's row asks for its files found.
      if (it->scanning) source["scanning"] = true;
      sources.push_back(std::move(source));
    }
    if (sources.empty()) break;
    LibraryRows rows;
    try {
      // g++ 12: see docs/ARCHITECTURE.md
      QCoro::Task<LibraryRows> reading = service_.repository().fileSourceCountsAsync(sources);
      rows = co_await std::move(reading);
    } catch (const std::exception& error) {
      CDL_DEBUG("library") << "File-source counts not read:" << error.what();
    }
    // The scanner may have been destroyed during the await; no member may be touched before this
    // check.
    if (!self) co_return;
    QStringList changed;
    for (const Json& row : rows) {
      const QString id = rowText(row, "id");
      auto it = known_.find(id);
      if (it == known_.end()) continue;
      const auto revision = row.find("revision");
      if (revision != row.end() && revision->is_number_integer())
        it->revision = revision->get<qint64>();
      bool moved = false;
      if (row.contains("total")) {
        const MetadataProgress progress{row.value("done", qint64(0)), row.value("total", qint64(0)),
                                        row.value("waiting", qint64(0))};
        // An empty progress differs from any value, so a first read of 0 of 0 also counts as
        // moved.
        moved = it->progress != progress;
        it->progress = progress;
      } else if (!it->progress) {
        // Unchanged since a read this cache no longer holds: read it whole next time.
        it->revision = -1;
        it->stale = true;
        countsAsked_ = true;
      }
      if (row.contains("scanned")) {
        const qint64 scanned = row.value("scanned", qint64(0));
        moved = moved || it->scanned != scanned;
        it->scanned = scanned;
      }
      if (moved) changed << id;
    }
    // Emitted after the loop over the rows, since a slot may call back and insert into known_
    // while an iterator is held.
    if (!changed.isEmpty()) emit fileSourceCountsChanged(changed);
  }
  if (self) countsReading_ = false;
}

}  // namespace cdl
