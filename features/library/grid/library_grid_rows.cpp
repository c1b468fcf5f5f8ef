/*
 * Turns each row into packed bytes beside the few fields that sorting and lookups read, and
 * decodes it again only on request. Rows handed over as rvalues also wait decoded in a short
 * queue, tied to their entry by serial, until take collects them. Tile details share the same
 * packing and serial counter but are found by id. Indices are not checked here, so callers must
 * keep them below size.
 */
#include "features/library/grid/library_grid_rows.h"

#include <QSet>
#include <algorithm>

namespace cdl {

namespace {

// A missing or non-numeric time counts as 0, and a fractional one is cut to whole units.
int64_t gridRowsAddedAt(const LibraryRow& row) {
  auto it = row.find("added_at");
  if (it == row.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

}  // namespace

std::string LibraryGridRows::pack(const LibraryRow& row) {
  // Packed into a scratch buffer first, so that each kept form holds no spare capacity.
  thread_local std::string scratch;
  // to_msgpack appends, so without this the previous row's bytes would lead the new form.
  scratch.clear();
  Json::to_msgpack(row, scratch);
  return std::string(scratch);
}

LibraryRow LibraryGridRows::unpack(const std::string& packed) {
  if (packed.empty()) return Json::object();
  // With exceptions off, a failed parse yields a discarded value, which the object check below
  // turns into an empty row.
  LibraryRow row = Json::from_msgpack(packed, true, false);
  return row.is_object() ? row : Json::object();
}

uint64_t LibraryGridRows::nextSerial() {
  // The grid lives on the UI thread.
  static uint64_t last = 0;
  // The first number is 1, which leaves 0 for unloaded entries and absent details.
  return ++last;
}

LibraryGridRows::Entry LibraryGridRows::Entry::of(const LibraryRow& row) {
  Entry entry;
  entry.id = rowText(row, "id");
  const QString group = rowText(row, "version_group");
  // Most groups are the media id itself: the two share one text.
  entry.versionGroup = group == entry.id ? entry.id : group;
  entry.addedAt = gridRowsAddedAt(row);
  entry.packed = pack(row);
  entry.serial = nextSerial();
  return entry;
}

void LibraryGridRows::append(const LibraryRow& row) { entries_.push_back(Entry::of(row)); }

void LibraryGridRows::append(LibraryRow&& row) {
  // Packing has to come before the move, which may leave row empty.
  entries_.push_back(Entry::of(row));
  keepFresh(entries_.back().serial, std::move(row));
}

LibraryRow LibraryGridRows::row(int index) const { return unpack(entries_[at(index)].packed); }

LibraryRow LibraryGridRows::take(int index) {
  const uint64_t serial = entries_[at(index)].serial;
  // Searched by serial, not index, so a sort between append and take still finds the right row.
  auto found = std::find_if(fresh_.begin(), fresh_.end(),
                            [serial](const auto& kept) { return kept.first == serial; });
  if (found == fresh_.end()) return row(index);
  LibraryRow taken = std::move(found->second);
  fresh_.erase(found);
  return taken;
}

void LibraryGridRows::replace(int index, const LibraryRow& row) {
  entries_[at(index)] = Entry::of(row);
}

void LibraryGridRows::replace(int index, LibraryRow&& row) {
  entries_[at(index)] = Entry::of(row);
  keepFresh(entries_[at(index)].serial, std::move(row));
}

void LibraryGridRows::keepFresh(uint64_t serial, LibraryRow&& row) {
  // At 120 kept rows the next one pushes out the oldest, which take then unpacks instead.
  if (fresh_.size() >= static_cast<size_t>(kFreshRows)) fresh_.erase(fresh_.begin());
  fresh_.emplace_back(serial, std::move(row));
}

LibraryRows LibraryGridRows::unpacked() const {
  LibraryRows rows;
  rows.reserve(entries_.size());
  for (const Entry& entry : entries_) rows.push_back(unpack(entry.packed));
  return rows;
}

void LibraryGridRows::sortByListing() {
  // Times 5, 5 and 9 for ids b, a and c give c, a, b.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    if (a.addedAt != b.addedAt) return a.addedAt > b.addedAt;
    return a.id < b.id;
  });
}

void LibraryGridRows::truncate(int count) {
  // A negative count or one beyond the size changes nothing, so this never grows the list.
  if (count >= 0 && at(count) < entries_.size()) entries_.resize(at(count));
}

void LibraryGridDetails::insert(const LibraryRow& detailsRow) {
  const QString id = rowText(detailsRow, "id");
  if (id.isEmpty()) return;
  packed_.insert(id, Stored{LibraryGridRows::pack(detailsRow), LibraryGridRows::nextSerial()});
}

LibraryRow LibraryGridDetails::row(const QString& id) const {
  auto found = packed_.constFind(id);
  if (found == packed_.constEnd()) return Json::object();
  return LibraryGridRows::unpack(found->packed);
}

uint64_t LibraryGridDetails::serial(const QString& id) const {
  auto found = packed_.constFind(id);
  return found == packed_.constEnd() ? 0 : found->serial;
}

void LibraryGridDetails::keepOnly(const LibraryGridRows& rows) {
  QSet<QString> ids;
  ids.reserve(rows.size());
  for (int i = 0; i < rows.size(); ++i) ids.insert(rows.id(i));
  for (auto it = packed_.begin(); it != packed_.end();)
    it = ids.contains(it.key()) ? std::next(it) : packed_.erase(it);
}

}  // namespace cdl
