/*
 * Chooses the component kit's strings for a locale and supplies the Traditional Chinese set from
 * the application's catalogue. Other locales share one English set. Returned references stay valid
 * only while their owner lives, so callers keep the shared pointer from load.
 */
#include "l10n/shad_localizations_delegate.h"

namespace cdl {

class TraditionalKitStrings::Input : public KitInputStrings {
 public:
  explicit Input(const AppLocalizations& l) : l_(l) {}
  QString copy() const override { return l_.copy(); }
  QString cut() const override { return l_.cut(); }
  QString paste() const override { return l_.paste(); }
  QString selectAll() const override { return l_.selectAll(); }

 private:
  // Held by reference, so the catalogue must outlive this object.
  const AppLocalizations& l_;
};

TraditionalKitStrings::TraditionalKitStrings(const AppLocalizations& localizations)
    : localizations_(localizations) {}

// Defined here because destroying the unique_ptr needs Input to be complete.
TraditionalKitStrings::~TraditionalKitStrings() = default;

const KitInputStrings& KitLocalizations::input() const {
  static const KitInputStrings strings;
  return strings;
}

const KitInputStrings& TraditionalKitStrings::input() const {
  if (!input_) input_ = std::make_unique<Input>(localizations_);
  return *input_;
}

std::shared_ptr<const KitLocalizations> AppKitLocalizationsDelegate::load(const AppLocale& locale) {
  // Simplified Chinese, or Chinese without a script, falls through to English.
  if (canonicalLanguageCode(locale.language) == QLatin1String("zh") &&
      locale.script == QLatin1String("Hant"))
    return std::make_shared<TraditionalKitStrings>(lookupAppLocalizations(locale));
  static const auto kitOwn = std::make_shared<const KitLocalizations>();
  return kitOwn;
}

}  // namespace cdl
