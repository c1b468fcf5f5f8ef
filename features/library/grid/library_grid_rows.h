#pragma once

#include <QHash>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "data/library/library_sql.h"

namespace cdl {

// The rows a grid has loaded, kept compactly: a long grid keeps tens of thousands of rows of
// which only a few screens have tiles. Each row keeps its id, "version_group" and "added_at" at
// hand (lookups, repairs and the order need them) and the whole row packed; `row` unpacks one when a tile is built for it.
// A decoded JSON row costs a tree of small allocations, about five times its packed size.
class LibraryGridRows {
 public:
  int size() const { return static_cast<int>(entries_.size()); }
  bool empty() const { return entries_.empty(); }
  void clear() {
    entries_.clear();
    fresh_.clear();
  }
  void reserve(int count) { entries_.reserve(static_cast<size_t>(count)); }
  void append(const LibraryRow& row);
  // The same, keeping the decoded row until `take` asks for it (a page's rows are given to
  // their tiles right after they arrive); only the last kFreshRows stay decoded.
  void append(LibraryRow&& row);
  void append(const LibraryGridRows& rows, int index) { entries_.push_back(rows.entries_[at(index)]); }
  // The row at index, unpacked.
  LibraryRow row(int index) const;
  // The row at index for a tile that keeps it: the decoded row handed to append or replace when
  // it is still kept (once), else unpacked.
  LibraryRow take(int index);
  void replace(int index, const LibraryRow& row);
  void replace(int index, LibraryRow&& row);
  const QString& id(int index) const { return entries_[at(index)].id; }
  const QString& versionGroup(int index) const { return entries_[at(index)].versionGroup; }
  int64_t addedAt(int index) const { return entries_[at(index)].addedAt; }
  // Changes whenever the row at index is packed anew, so that a tile built from it can tell
  // that it is current without unpacking it.
  uint64_t serial(int index) const { return entries_[at(index)].serial; }
  // Every row unpacked, in order.
  LibraryRows unpacked() const;
  // Sorts by listing order: newest "added_at" first, ties by "id".
  void sortByListing();
  // Keeps the first `count` rows.
  void truncate(int count);
  // Grows with rows not read yet (an empty id) or drops rows from the end.
  void resize(int count) { entries_.resize(at(std::max(0, count))); }
  // Whether the row at index was read (a grid over the whole listing holds rows not read yet).
  bool loaded(int index) const { return !entries_[at(index)].id.isEmpty(); }
  // Forgets the row at index, keeping its place.
  void unload(int index) { entries_[at(index)] = Entry(); }

  // Decoded rows kept for `take`: two pages.
  static constexpr int kFreshRows = 120;

  // The packed form of a row (MessagePack) and back; an unreadable form gives an empty object.
  static std::string pack(const LibraryRow& row);
  static LibraryRow unpack(const std::string& packed);
  // A number no other packing got.
  static uint64_t nextSerial();

 private:
  struct Entry {
    static Entry of(const LibraryRow& row);
    QString id;
    QString versionGroup;
    int64_t addedAt = 0;
    uint64_t serial = 0;
    std::string packed;
  };
  static size_t at(int index) { return static_cast<size_t>(index); }
  void keepFresh(uint64_t serial, LibraryRow&& row);
  std::vector<Entry> entries_;
  // Decoded rows by the serial of their packing, oldest first. A serial is never given twice,
  // so a row packed anew, moved or dropped can never take a stale one.
  std::vector<std::pair<uint64_t, LibraryRow>> fresh_;
};

// The tile details of a grid's rows by media id, packed the same way.
class LibraryGridDetails {
 public:
  // A row of `LibraryRepository::tileDetailsAsync` (or a tile snapshot); its id is the key.
  void insert(const LibraryRow& detailsRow);
  bool contains(const QString& id) const { return packed_.contains(id); }
  // The stored row of id, unpacked; none: an empty object.
  LibraryRow row(const QString& id) const;
  // Changes whenever the details of id are stored anew; 0 while there are none.
  uint64_t serial(const QString& id) const;
  // Drops the details of ids that no loaded row has.
  void keepOnly(const LibraryGridRows& rows);
  void remove(const QString& id) { packed_.remove(id); }
  int size() const { return static_cast<int>(packed_.size()); }

 private:
  struct Stored {
    std::string packed;
    uint64_t serial = 0;
  };
  QHash<QString, Stored> packed_;
};

}  // namespace cdl
