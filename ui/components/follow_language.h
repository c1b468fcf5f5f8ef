#pragma once

#include <functional>

#include "l10n/localized_text.h"

class QLabel;
class QWidget;

namespace cdl {

// Runs `apply` each time the language of the window `widget` is in changes (the root view sends
// every widget a LanguageChange when it switches). A change reaches a widget many times over; the
// action runs once per language. Lives as long as the widget.
void followLanguage(QWidget* widget, std::function<void()> apply);

// Shows `text` in `label` (and as its accessible name) and keeps it in the window's language.
void followText(QLabel* label, LocalizedText text);

}  // namespace cdl
