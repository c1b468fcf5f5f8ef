#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/capabilities/contract_types.h"

namespace cdl::sources {

// One listed folder held compactly (names in one buffer, a few bytes per child), so that a first
// page of a huge folder builds only its own entries. Pages follow the order of sortEntries:
// folders first, then names lowered to lower case by code units, ties by the name itself.
class LocalListing {
 public:
  enum class Kind : std::uint8_t { file, folder, disc };

  LocalListing(QString instanceId, QString folder);

  // A file's size of -1 is read when a page holds it.
  void add(const QString& name, Kind kind, qint64 size, std::optional<QString> discAddress = {});
  qsizetype size() const { return qsizetype(items_.size()); }

  // The page [offset, offset + limit) in that order. The first call selects only the children up
  // to the page's end; later calls sort the whole listing once. Sizes are read in folderFd, the
  // folder open already, when given (it stays open).
  BrowseResult page(const BrowseRequest& request, int folderFd = -1);

 private:
  struct Item {
    std::uint32_t nameAt;
    std::uint32_t nameLength;
    qint64 size;
    Kind kind;
  };
  QStringView nameOf(std::uint32_t index) const;
  bool before(std::uint32_t a, const QString& keyA, std::uint32_t b, const QString& keyB) const;
  // Empty for a file removed since the listing; `folderFd` is opened on first need.
  std::optional<SourceEntry> entryOf(std::uint32_t index, int& folderFd) const;
  void sortAll();

  QString instanceId_;
  QString folder_;
  QString names_;
  std::vector<Item> items_;
  std::unordered_map<std::uint32_t, QString> discs_;
  std::vector<std::uint32_t> order_;  // every child in page order, once sorted
  bool paged_ = false;                // a page was asked for since the last add
};

// The last listed folders of a local source; later pages within kMaxAgeMs reuse them (a scan
// lists the next folders while it takes in one).
class LocalListingCache {
 public:
  using Clock = std::function<qint64()>;  // milliseconds on a steady clock
  static constexpr qint64 kMaxAgeMs = 120'000;
  static constexpr qsizetype kMaxCachedEntries = 200'000;  // of all the folders kept
  static constexpr int kMaxCachedFolders = 8;

  explicit LocalListingCache(Clock clock = {});

  // folderFd: as LocalListing::page takes it.
  BrowseResult store(const QString& path, LocalListing listing, const BrowseRequest& request,
                     int folderFd = -1);
  std::optional<BrowseResult> cached(const QString& path, const BrowseRequest& request);
  void clear();

 private:
  struct Held {
    QString path;
    LocalListing listing;
    qint64 at = 0;
  };
  Clock clock_;
  std::vector<Held> held_;  // the newest first
};

}  // namespace cdl::sources
