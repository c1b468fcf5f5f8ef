/*
 * Supplies the library grid's wording through the shared table lookup, by locale name or by
 * widget.
 */
#include "l10n/library_grid_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

struct LibraryGridRow {
  LibraryGridText id;
  const char* en;
  const char* hans;
  const char* hant;
};

// clang-format off
const LibraryGridRow kLibraryGridRows[] = {
    {LibraryGridText::Retry, "Retry", "重试", "重試"},
};
// clang-format on

}  // namespace

// A new text needs both an enum value and a table row; with the row missing, the result is empty.
QString libraryGridText(LibraryGridText id, const QString& localeName) {
  return textTableCell(kLibraryGridRows, id, localeName);
}

QString libraryGridText(const QWidget* context, LibraryGridText id) {
  return libraryGridText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
