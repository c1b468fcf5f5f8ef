/*
 * Checks how locales are resolved and which texts follow from them. The resolution tests feed
 * system lists and preferences through resolveAppLocale and localeForPreference and compare
 * canonical names. The later tests build AppLocale values directly, which skips resolution and
 * shows what lookupAppLocalizations and widgetStringsFor do with a locale as given.
 */
#include "l10n/app_localizations.h"

#include <gtest/gtest.h>

#include "l10n/l10n.h"
#include "l10n/text_field_menu_strings.h"

namespace cdl {
namespace {

TEST(LocaleResolutionTest, SystemListsResolveAsTheTableSays) {
  struct Case {
    QStringList system;
    const char* expected;
  };
  // Covers list order, regions without a script, scripts that overrule the region, an empty list,
  // an encoding suffix and deprecated codes.
  const Case cases[] = {
      {{"fr-FR", "zh-TW"}, "zh_Hant"},
      {{"en-GB", "zh-TW"}, "en"},
      {{"de"}, "en"},
      {{}, "en"},
      {{"zh-HK"}, "zh_Hant"},
      {{"zh-MO"}, "zh_Hant"},
      {{"zh-Hant-CN"}, "zh_Hant"},
      {{"zh-Hans-TW"}, "zh_Hans"},
      {{"zh-Hans-HK"}, "zh_Hans"},
      {{"zh"}, "zh_Hans"},
      {{"zh-CN"}, "zh_Hans"},
      {{"zh-SG"}, "zh_Hans"},
      {{"de-DE"}, "en"},
      {{"en-GB", "zh-CN"}, "en"},
      {{"zh_TW.UTF-8"}, "zh_Hant"},
      {{"zh-Latn-TW"}, "zh_Hans"},
      // Deprecated codes are mapped before comparing: "iw" is Hebrew, not a match.
      {{"iw-IL", "zh-TW"}, "zh_Hant"},
      {{"in", "en-US"}, "en"},
  };
  for (const Case& c : cases) {
    // canonicalName leaves the region out, so the table checks language and script only. The
    // joined list in the message tells which case failed.
    EXPECT_EQ(resolveAppLocale(c.system).canonicalName(), c.expected)
        << c.system.join(",").toStdString();
  }
  EXPECT_EQ(canonicalLanguageCode("iw"), "he");
  EXPECT_EQ(canonicalLanguageCode("in"), "id");
  EXPECT_EQ(canonicalLanguageCode("mo"), "ro");
  EXPECT_EQ(canonicalRegionCode("BU"), "MM");
  // Not a deprecated code, so it is only put in upper case.
  EXPECT_EQ(canonicalRegionCode("tw"), "TW");
  // The system's region is not carried over.
  EXPECT_EQ(resolveAppLocale({"zh-TW"}).region, "");
}

TEST(LocaleResolutionTest, LanguagePreferenceFixesTheLocaleOrDefersToTheSystem) {
  const QStringList tw{"zh-TW"};
  EXPECT_EQ(localeForPreference("zh-Hant", {"de-DE"}).canonicalName(), "zh_Hant");
  EXPECT_EQ(localeForPreference("zh-Hans", tw).canonicalName(), "zh_Hans");
  EXPECT_EQ(localeForPreference("en", tw).canonicalName(), "en");
  // "system" has no branch of its own; it follows the system list because it matches none of the
  // fixed preferences.
  EXPECT_EQ(localeForPreference("system", tw).canonicalName(), "zh_Hant");
  EXPECT_EQ(localeForPreference("fr", tw).canonicalName(), "zh_Hant");  // unknown: like system
  EXPECT_FALSE(fixedLocaleForPreference("fr").has_value());
}

TEST(AppLocalizationsTest, LookupChoosesTheVariantAndRefusesOtherLanguages) {
  EXPECT_EQ(lookupAppLocalizations({"en", {}, {}}).localeName(), "en");
  EXPECT_EQ(lookupAppLocalizations({"zh", {}, "TW"}).localeName(),
            "zh");  // the region is not consulted
  EXPECT_EQ(lookupAppLocalizations({"zh", "Hans", {}}).localeName(), "zh_Hans");
  EXPECT_EQ(lookupAppLocalizations({"zh", "Hant", {}}).localeName(), "zh_Hant");
  EXPECT_THROW(lookupAppLocalizations({"fr", {}, {}}), UnsupportedLocaleError);
  EXPECT_TRUE(isSupportedAppLocale({"zh", "Hant", {}}));
  EXPECT_FALSE(isSupportedAppLocale({"ja", {}, {}}));

  const auto& en = lookupAppLocalizations({"en", {}, {}});
  const auto& zh = lookupAppLocalizations({"zh", {}, {}});
  const auto& hans = lookupAppLocalizations({"zh", "Hans", {}});
  const auto& hant = lookupAppLocalizations({"zh", "Hant", {}});
  EXPECT_EQ(en.preferenceSaveFailed(), "Could not save preferences");
  // Equal because the Hans class inherits its texts from the zh class, while the Hant class
  // overrides them.
  EXPECT_EQ(zh.preferenceSaveFailed(), hans.preferenceSaveFailed());
  EXPECT_NE(hans.preferenceSaveFailed(), hant.preferenceSaveFailed());
  // Neither this text nor paletteWmc is overridden by a language class, so both come from the
  // base.
  EXPECT_EQ(hant.paletteAppleTv(), "Apple TV");
  EXPECT_EQ(hant.paletteWmc(), en.paletteWmc());
}

// These menu words are a separate set from AppLocalizations::copy and its neighbours: for zh-Hans
// the menu is expected to say "Copy", although AppLocalizationsZh has a Chinese word for it.
TEST(AppLocalizationsTest, WidgetStringsAreTraditionalOnlyForHant) {
  const auto hant = widgetStringsFor({"zh", "Hant", {}});
  EXPECT_EQ(hant->textFieldMenu().copy(), "複製");
  EXPECT_EQ(hant->textFieldMenu().cut(), "剪下");
  EXPECT_EQ(hant->textFieldMenu().paste(), "貼上");
  EXPECT_EQ(hant->textFieldMenu().selectAll(), "全選");
  EXPECT_EQ(&hant->textFieldMenu(), &hant->textFieldMenu());  // made once, then kept
  for (AppLocale other :
       {AppLocale{"zh", "Hans", {}}, AppLocale{"en", {}, {}}, AppLocale{"zh", {}, "TW"}})
    EXPECT_EQ(widgetStringsFor(other)->textFieldMenu().copy(), "Copy");
}

}  // namespace
}  // namespace cdl
