#pragma once

#include <QString>

namespace cdl {

// The languages the user texts are written in.
enum class TextLanguage : unsigned char { English, SimplifiedChinese, TraditionalChinese };

// The process's current text language: English until the root view resolves its locale, then
// that locale's language. Any thread may read it; texts raised on workers follow it too.
TextLanguage currentTextLanguage();
void setTextLanguage(TextLanguage language);

// "en", "zh-Hans" or "zh-Hant".
QString textLanguageCode(TextLanguage language);
// "zh-Hans" and "zh-Hant" name the Chinese forms, an empty code the current language, any other
// code English.
TextLanguage textLanguageFromCode(const QString& code);

}  // namespace cdl
