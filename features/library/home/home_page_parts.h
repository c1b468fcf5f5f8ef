/*
 * Factories for the home screen's buttons and plain-text labels, which set the object name from
 * the key and the accessible name from the shown text.
 */
#pragma once

#include <QString>

#include "l10n/home_page_texts.h"
#include "ui/components/app_button.h"
#include "ui/components/app_text.h"

namespace cdl {

// The home page's texts and the controls all its files build.
using HT = HomePageText;

inline AppButton* homeButton(const QString& key, const QString& text, AppButtonVariant variant) {
  auto* button = new AppButton(text, variant);
  button->setObjectName(key);
  button->setAccessibleName(text);
  return button;
}

inline AppText* homeText(const QString& key, const QString& text, AppTextRole role,
                         bool wrap = true) {
  auto* label = new AppText(text, role);
  label->setObjectName(key);
  label->setAccessibleName(text);
  // Keeps source names and error messages containing angle brackets from being read as rich text.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  return label;
}

}  // namespace cdl
