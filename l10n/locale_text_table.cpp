/*
 * Chooses one of three forms of a text from a locale name.
 */
#include "l10n/locale_text_table.h"

#include "core/l10n/text_table.h"

namespace cdl {

QString localeTextCell(const char* en, const char* hans, const char* hant,
                       const QString& localeName) {
  // The exact test comes first because "zh_Hant" also starts with "zh". "zh_Hans" gives Simplified
  // Chinese, "fr" English.
  const TextLanguage language =
      localeName == QLatin1String("zh_Hant")       ? TextLanguage::TraditionalChinese
      : localeName.startsWith(QLatin1String("zh")) ? TextLanguage::SimplifiedChinese
                                                   : TextLanguage::English;
  return pickText(en, hans, hant, language);
}

}  // namespace cdl
