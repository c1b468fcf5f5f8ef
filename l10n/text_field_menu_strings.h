#pragma once

#include <QString>
#include <memory>

#include "l10n/app_localizations.h"

namespace cdl {

// The context-menu strings of our text fields.
class TextFieldMenuStrings {
 public:
  virtual ~TextFieldMenuStrings() = default;
  virtual QString copy() const { return QStringLiteral("Copy"); }
  virtual QString cut() const { return QStringLiteral("Cut"); }
  virtual QString paste() const { return QStringLiteral("Paste"); }
  virtual QString selectAll() const { return QStringLiteral("Select all"); }
};

// The strings our own widgets show, for one locale; English unless overridden.
class WidgetStrings {
 public:
  virtual ~WidgetStrings() = default;
  virtual const TextFieldMenuStrings& textFieldMenu() const;
};

// The widgets' strings for Traditional Chinese, answered from the application's catalogue.
class TraditionalChineseWidgetStrings : public WidgetStrings {
 public:
  explicit TraditionalChineseWidgetStrings(const AppLocalizations& localizations);
  ~TraditionalChineseWidgetStrings() override;
  const AppLocalizations& localizations() const { return localizations_; }
  const TextFieldMenuStrings& textFieldMenu() const override;

 private:
  class TextFieldMenu;
  const AppLocalizations& localizations_;
  mutable std::unique_ptr<TextFieldMenu> textFieldMenu_;
};

// The widgets' strings for a locale: Traditional Chinese from the catalogue, English for every
// other locale.
std::shared_ptr<const WidgetStrings> widgetStringsFor(const AppLocale& locale);

}  // namespace cdl
