/*
 * Supplies the Previous and Next labels of the media shelves in three languages, with the widget
 * overload finding the locale name for the table lookup.
 */
#include "l10n/media_shelf_texts.h"

#include "l10n/app_localizations.h"
#include "l10n/locale_text_table.h"

namespace cdl {

namespace {

struct MediaShelfRow {
  MediaShelfText id;
  const char* en;
  const char* hans;
  const char* hant;
};

// clang-format off
const MediaShelfRow kMediaShelfRows[] = {
    {MediaShelfText::Previous, "Previous", "上一页", "上一頁"},
    {MediaShelfText::Next, "Next", "下一页", "下一頁"},
};
// clang-format on

}  // namespace

QString mediaShelfText(MediaShelfText id, const QString& localeName) {
  return textTableCell(kMediaShelfRows, id, localeName);
}

// The result is a plain string, so fetch it again after a language change.
QString mediaShelfText(const QWidget* context, MediaShelfText id) {
  return mediaShelfText(id, AppLocalizations::of(context).localeName());
}

}  // namespace cdl
