#include "data/sources/local/local_listing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "data/sources/common/file_sources.h"
#include "data/sources/common/source_paths.h"
#include "data/sources/local/local_file_system.h"

namespace cdl::sources {

LocalListing::LocalListing(QString instanceId, QString folder)
    : instanceId_(std::move(instanceId)), folder_(std::move(folder)) {}

void LocalListing::add(const QString& name, Kind kind, qint64 size,
                       std::optional<QString> discAddress) {
  const auto index = std::uint32_t(items_.size());
  items_.push_back(Item{std::uint32_t(names_.size()), std::uint32_t(name.size()), size, kind});
  names_ += name;
  if (discAddress) discs_.emplace(index, std::move(*discAddress));
  order_.clear();
  paged_ = false;
}

QStringView LocalListing::nameOf(std::uint32_t index) const {
  const Item& item = items_[index];
  return QStringView(names_).mid(item.nameAt, item.nameLength);
}

bool LocalListing::before(std::uint32_t a, const QString& keyA, std::uint32_t b,
                          const QString& keyB) const {
  const bool folderA = items_[a].kind == Kind::folder;
  const bool folderB = items_[b].kind == Kind::folder;
  if (folderA != folderB) return folderA;
  if (const int byKey = QStringView(keyA).compare(QStringView(keyB), Qt::CaseSensitive))
    return byKey < 0;
  return nameOf(a).compare(nameOf(b), Qt::CaseSensitive) < 0;
}

namespace {

// The listed folder, opened once per page for the sizes of its files unless the caller has it open.
struct ListedFolder {
  int fd = -1;
  bool owned = true;
  ~ListedFolder() {
    if (owned && fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<SourceEntry> LocalListing::entryOf(std::uint32_t index, int& folderFd) const {
  const Item& item = items_[index];
  SourceEntry entry;
  entry.name = nameOf(index).toString();
  entry.isFolder = item.kind == Kind::folder;
  entry.isDisc = item.kind == Kind::disc;
  if (item.kind == Kind::file) {
    if (item.size >= 0) {
      entry.size = item.size;
    } else {
      // Listed without sizes: only the files of a page are stat'ed.
      if (folderFd < 0) {
        folderFd = ::open(QFile::encodeName(folder_).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0) throw FileSystemError(QStringLiteral("open folder"), folder_, errno);
      }
      struct stat st {};
      if (::fstatat(folderFd, QFile::encodeName(entry.name).constData(), &st,
                    AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // removed meanwhile
        throw FileSystemError(QStringLiteral("stat"), joinPath(folder_, entry.name), errno);
      }
      entry.size = st.st_size;
    }
  }
  entry.ref = ResourceRef{instanceId_, joinPath(folder_, entry.name)};
  return entry;
}

void LocalListing::sortAll() {
  if (!order_.empty() || items_.empty()) return;
  // Lower-case each name once.
  std::vector<std::pair<QString, std::uint32_t>> keys;
  keys.reserve(items_.size());
  for (std::uint32_t i = 0; i < items_.size(); ++i)
    keys.emplace_back(nameOf(i).toString().toLower(), i);
  std::sort(keys.begin(), keys.end(), [this](const auto& x, const auto& y) {
    return before(x.second, x.first, y.second, y.first);
  });
  order_.reserve(keys.size());
  for (const auto& key : keys) order_.push_back(key.second);
}

BrowseResult LocalListing::page(const BrowseRequest& request, int folderFd) {
  const qint64 length = size();
  const qint64 end = std::clamp<qint64>(request.offset + request.limit, 0, length);
  const qint64 start = std::clamp<qint64>(request.offset, 0, length);
  BrowseResult result;
  if (end < length) result.nextOffset = end;
  if (end <= start) return result;
  QList<SourceEntry> entries;
  entries.reserve(end - start);
  ListedFolder folder{folderFd, folderFd < 0};
  const auto append = [&](std::uint32_t index) {
    if (std::optional<SourceEntry> entry = entryOf(index, folder.fd))
      entries.append(std::move(*entry));
  };
  // Only a first page selects: a scan pages on through a large folder, and selecting each of its
  // pages would lower and compare every name again per page.
  const bool first = !paged_;
  paged_ = true;
  if (first && order_.empty() && end * 4 < length) {
    // Only the first `end` children in order are needed: keep them in a bounded heap whose top is
    // the last of them, so no key outlives its comparison with that top.
    using Key = std::pair<QString, std::uint32_t>;
    const auto less = [this](const Key& x, const Key& y) {
      return before(x.second, x.first, y.second, y.first);
    };
    std::vector<Key> best;
    best.reserve(size_t(end) + 1);
    for (std::uint32_t i = 0; i < items_.size(); ++i) {
      Key key{nameOf(i).toString().toLower(), i};
      if (qint64(best.size()) == end) {
        if (!less(key, best.front())) continue;
        std::pop_heap(best.begin(), best.end(), less);
        best.back() = std::move(key);
      } else {
        best.push_back(std::move(key));
      }
      std::push_heap(best.begin(), best.end(), less);
    }
    std::sort_heap(best.begin(), best.end(), less);
    for (qint64 i = start; i < end; ++i) append(best[size_t(i)].second);
  } else {
    sortAll();
    for (qint64 i = start; i < end; ++i) append(order_[size_t(i)]);
  }
  result.entries = std::move(entries);
  return result;
}

LocalListingCache::LocalListingCache(Clock clock) : clock_(std::move(clock)) {
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

BrowseResult LocalListingCache::store(const QString& path, LocalListing listing,
                                      const BrowseRequest& request, int folderFd) {
  BrowseResult page = listing.page(request, folderFd);
  std::erase_if(held_, [&path](const Held& held) { return held.path == path; });
  // A listing given whole in its first page has no later page to serve: held, it would only push
  // out the listings whose pages are still to come (a scan lists many folders ahead at once).
  const bool whole = request.offset == 0 && !page.nextOffset;
  if (!whole && listing.size() <= kMaxCachedEntries) {
    held_.insert(held_.begin(), Held{path, std::move(listing), clock_()});
    keepNewestListings(held_, kMaxCachedFolders, kMaxCachedEntries,
                       [](const Held& held) { return held.listing.size(); });
  }
  return page;
}

std::optional<BrowseResult> LocalListingCache::cached(const QString& path,
                                                      const BrowseRequest& request) {
  if (request.offset == 0) return std::nullopt;
  for (Held& held : held_) {
    if (held.path != path) continue;
    if (clock_() - held.at > kMaxAgeMs) return std::nullopt;
    return held.listing.page(request);
  }
  return std::nullopt;
}

void LocalListingCache::clear() { held_.clear(); }

}  // namespace cdl::sources
