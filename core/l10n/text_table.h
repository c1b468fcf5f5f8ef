#pragma once

#include <QString>
#include <array>
#include <cstddef>

#include "core/l10n/text_language.h"

namespace cdl {

// One user text in each language. An empty (or null) Chinese cell shows the English text.
template <typename Id>
struct TextEntry {
  Id id;
  const char* en;
  const char* zhHans = nullptr;
  const char* zhHant = nullptr;
};

// The cell of the language, else the English one (UTF-8).
QString pickText(const char* en, const char* zhHans, const char* zhHant, TextLanguage language);

// A module's user texts: one row per enumerator of Id, in enumerator order, so a lookup is an
// index. Made with makeTextTable<Id>({...}); the module checks its table at compile time with
// static_assert(table.covers(lastId)).
template <typename Id, std::size_t N>
class TextTable {
 public:
  constexpr explicit TextTable(const TextEntry<Id> (&rows)[N]) : rows_(std::to_array(rows)) {}

  QString text(Id id, TextLanguage language = currentTextLanguage()) const {
    const auto index = static_cast<std::size_t>(id);
    if (index >= N) return {};
    const TextEntry<Id>& row = rows_[index];
    return pickText(row.en, row.zhHans, row.zhHant, language);
  }

  // Every row sits at its enumerator's index and the last one is `last`.
  constexpr bool covers(Id last) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (static_cast<std::size_t>(rows_[i].id) != i || rows_[i].en == nullptr) return false;
    }
    return N == static_cast<std::size_t>(last) + 1;
  }

 private:
  std::array<TextEntry<Id>, N> rows_;
};

template <typename Id, std::size_t N>
constexpr TextTable<Id, N> makeTextTable(const TextEntry<Id> (&rows)[N]) {
  return TextTable<Id, N>(rows);
}

}  // namespace cdl
