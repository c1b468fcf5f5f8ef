#pragma once

#include <QString>
#include <memory>

#include "l10n/app_localizations.h"

namespace cdl {

// The text-field context-menu strings of the component kit.
class KitInputStrings {
 public:
  virtual ~KitInputStrings() = default;
  virtual QString copy() const { return QStringLiteral("Copy"); }
  virtual QString cut() const { return QStringLiteral("Cut"); }
  virtual QString paste() const { return QStringLiteral("Paste"); }
  virtual QString selectAll() const { return QStringLiteral("Select all"); }
};

// The component kit's strings for one locale; the kit's own (English) set unless overridden.
class KitLocalizations {
 public:
  virtual ~KitLocalizations() = default;
  virtual const KitInputStrings& input() const;
};

// The kit's strings for Traditional Chinese, answered from the application's catalogue.
class TraditionalKitStrings : public KitLocalizations {
 public:
  explicit TraditionalKitStrings(const AppLocalizations& localizations);
  ~TraditionalKitStrings() override;
  const AppLocalizations& localizations() const { return localizations_; }
  const KitInputStrings& input() const override;

 private:
  class Input;
  const AppLocalizations& localizations_;
  mutable std::unique_ptr<Input> input_;
};

// Chooses the kit's strings for a locale: Traditional Chinese from the catalogue, the kit's own
// for every other locale.
class AppKitLocalizationsDelegate {
 public:
  static std::shared_ptr<const KitLocalizations> load(const AppLocale& locale);
  static bool shouldReload() { return false; }
};

}  // namespace cdl
