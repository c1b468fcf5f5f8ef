/*
 * Holds the process-wide text language, converts languages to and from their codes and picks the
 * matching text.
 */
#include "core/l10n/text_language.h"

#include "core/l10n/text_table.h"

#include <atomic>

namespace cdl {

namespace {
// Relaxed access is enough: the value stands alone, and no other data is published through it.
std::atomic<TextLanguage> g_language{TextLanguage::English};
}  // namespace

TextLanguage currentTextLanguage() { return g_language.load(std::memory_order_relaxed); }

void setTextLanguage(TextLanguage language) {
  g_language.store(language, std::memory_order_relaxed);
}

QString textLanguageCode(TextLanguage language) {
  switch (language) {
    case TextLanguage::SimplifiedChinese:
      return QStringLiteral("zh-Hans");
    case TextLanguage::TraditionalChinese:
      return QStringLiteral("zh-Hant");
    case TextLanguage::English:
      break;
  }
  return QStringLiteral("en");
}

// The match is exact, so a regional code such as "zh-CN" gives English.
TextLanguage textLanguageFromCode(const QString& code) {
  if (code.isEmpty()) return currentTextLanguage();
  if (code == QLatin1String("zh-Hans")) return TextLanguage::SimplifiedChinese;
  if (code == QLatin1String("zh-Hant")) return TextLanguage::TraditionalChinese;
  return TextLanguage::English;
}

// Null and empty Chinese cells both fall back to `en`, which must therefore always be given.
QString pickText(const char* en, const char* zhHans, const char* zhHant, TextLanguage language) {
  const char* cell = language == TextLanguage::SimplifiedChinese    ? zhHans
                     : language == TextLanguage::TraditionalChinese ? zhHant
                                                                    : nullptr;
  return QString::fromUtf8(cell && *cell ? cell : en);
}

}  // namespace cdl
