/*
 * Picks the strings of text field context menus for a locale, from the application's catalogue for
 * Traditional Chinese and from the base classes' English defaults otherwise.
 */
#include "l10n/text_field_menu_strings.h"

namespace cdl {

// Keeps only a reference and asks the catalogue at each call, so the catalogue must outlive this
// object.
class TraditionalChineseWidgetStrings::TextFieldMenu : public TextFieldMenuStrings {
 public:
  explicit TextFieldMenu(const AppLocalizations& l) : l_(l) {}
  QString copy() const override { return l_.copy(); }
  QString cut() const override { return l_.cut(); }
  QString paste() const override { return l_.paste(); }
  QString selectAll() const override { return l_.selectAll(); }

 private:
  const AppLocalizations& l_;
};

TraditionalChineseWidgetStrings::TraditionalChineseWidgetStrings(
    const AppLocalizations& localizations)
    : localizations_(localizations) {}

// Defined here because unique_ptr needs the complete TextFieldMenu to delete it, and the header
// only declares that class.
TraditionalChineseWidgetStrings::~TraditionalChineseWidgetStrings() = default;

const TextFieldMenuStrings& WidgetStrings::textFieldMenu() const {
  static const TextFieldMenuStrings strings;
  return strings;
}

const TextFieldMenuStrings& TraditionalChineseWidgetStrings::textFieldMenu() const {
  // Built on first use and then kept, so the returned reference lives as long as this object.
  if (!textFieldMenu_) textFieldMenu_ = std::make_unique<TextFieldMenu>(localizations_);
  return *textFieldMenu_;
}

std::shared_ptr<const WidgetStrings> widgetStringsFor(const AppLocale& locale) {
  // Both parts must match: zh without the Hant script gets English.
  if (canonicalLanguageCode(locale.language) == QLatin1String("zh") &&
      locale.script == QLatin1String("Hant"))
    return std::make_shared<TraditionalChineseWidgetStrings>(lookupAppLocalizations(locale));
  static const auto english = std::make_shared<const WidgetStrings>();
  return english;
}

}  // namespace cdl
