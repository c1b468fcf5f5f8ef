/*
 * Turns language tags and the user's language preference into one of the application's locales,
 * and a locale into the object that holds its texts. AppLocale::parse splits a tag, deprecated
 * codes are swapped for current ones, and resolveAppLocale settles on English, Simplified or
 * Traditional Chinese. lookupAppLocalizations then maps a locale to one of four shared objects.
 * Widgets get theirs through AppLocalizations::of, which asks the installed lookup function first
 * and falls back to l10n().
 */
#include "l10n/app_localizations.h"

#include <QHash>
#include <QRegularExpression>
#include <QWidget>

#include "l10n/app_localizations_en.h"
#include "l10n/app_localizations_zh.h"
#include "l10n/l10n.h"

namespace cdl {

namespace {

// The deprecated language subtags of the IANA registry with their preferred values.
const QHash<QString, QString>& deprecatedLanguages() {
  // Built on the first call and shared afterwards. Keys are lower case, so the caller must lower
  // the code before looking it up.
  static const QHash<QString, QString> table = {
      {"in", "id"},   {"iw", "he"},   {"ji", "yi"},   {"jw", "jv"},   {"mo", "ro"},
      {"aam", "aas"}, {"adp", "dz"},  {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"},
      {"bjd", "drl"}, {"ccq", "rki"}, {"cjr", "mom"}, {"cka", "cmr"}, {"cmk", "xch"},
      {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"}, {"drw", "prs"}, {"gav", "dev"},
      {"gfx", "vaj"}, {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"}, {"hrr", "jal"},
      {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"}, {"kgc", "tdf"}, {"kgh", "kml"},
      {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"},
      {"kxe", "tvd"}, {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"},
      {"meg", "cir"}, {"mst", "mry"}, {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"},
      {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"}, {"oun", "vaj"}, {"pcr", "adx"},
      {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"}, {"pry", "prt"},
      {"puz", "pub"}, {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"},
      {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"}, {"tlw", "weo"}, {"tmp", "tyj"},
      {"tne", "kak"}, {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"},
      {"xia", "acn"}, {"xkh", "waw"}, {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"},
      {"ymt", "mtm"}, {"yos", "zom"}, {"yuu", "yug"},
  };
  return table;
}

const QHash<QString, QString>& deprecatedRegions() {
  static const QHash<QString, QString> table = {{"BU", "MM"}, {"DD", "DE"}, {"FX", "FR"},
                                                {"TP", "TL"}, {"YD", "YE"}, {"ZR", "CD"}};
  return table;
}

}  // namespace

QString canonicalLanguageCode(const QString& language) {
  // A single lookup with the lowered code as its own default: "IW" becomes "iw" and then "he",
  // while "EN" is not in the table and comes back as "en".
  const QString lower = language.toLower();
  return deprecatedLanguages().value(lower, lower);
}

QString canonicalRegionCode(const QString& region) {
  const QString upper = region.toUpper();
  return deprecatedRegions().value(upper, upper);
}

AppLocale AppLocale::parse(const QString& tag) {
  AppLocale locale;
  // Drop an encoding or modifier ("en_US.UTF-8", "sr@latin").
  QString t = tag.section(QLatin1Char('.'), 0, 0).section(QLatin1Char('@'), 0, 0);
  // Both separators are accepted and empty parts dropped, so "zh_TW" and "zh--TW" split alike. An
  // empty tag leaves no parts and gives a locale with three empty fields.
  const QStringList parts = t.split(QRegularExpression(QStringLiteral("[-_]")), Qt::SkipEmptyParts);
  if (parts.isEmpty()) return locale;
  locale.language = parts.front().toLower();
  // Parts are told apart by length, and the first match for each field wins. Parts that fit
  // neither field are skipped: in "zh-yue-TW" the region is still TW.
  for (int i = 1; i < parts.size(); ++i) {
    const QString& p = parts[i];
    // A script counts only before the region, so "zh-TW-Hant" keeps an empty script.
    if (p.size() == 4 && locale.script.isEmpty() && locale.region.isEmpty()) {
      locale.script = p.left(1).toUpper() + p.mid(1).toLower();
    } else if ((p.size() == 2 || (p.size() == 3 && p[0].isDigit())) && locale.region.isEmpty()) {
      locale.region = p.toUpper();
    }
  }
  return locale;
}

QString AppLocale::canonicalName() const {
  if (script.isEmpty()) return language;
  return language + QLatin1Char('_') + script;
}

QString AppLocale::tag() const {
  QStringList parts{language};
  if (!script.isEmpty()) parts << script;
  if (!region.isEmpty()) parts << region;
  return parts.join(QLatin1Char('-'));
}

QList<AppLocale> supportedAppLocales() {
  return {{"en", {}, {}}, {"zh", {}, {}}, {"zh", "Hans", {}}, {"zh", "Hant", {}}};
}

// Script and region play no part. The two languages must stay the ones lookupAppLocalizations
// accepts, or a locale reported as supported would throw there.
bool isSupportedAppLocale(const AppLocale& locale) {
  const QString language = canonicalLanguageCode(locale.language);
  return language == QLatin1String("en") || language == QLatin1String("zh");
}

AppLocale resolveAppLocale(const QStringList& preferredLocales) {
  // The user's order decides: the first English or Chinese entry ends the search, and other
  // languages are passed over. {"fr-FR", "zh-TW"} skips French and gives zh-Hant.
  for (const QString& tag : preferredLocales) {
    const AppLocale locale = AppLocale::parse(tag);
    const QString language = canonicalLanguageCode(locale.language);
    if (language == QLatin1String("en")) return {"en", {}, {}};
    if (language != QLatin1String("zh")) continue;
    if (locale.script == QLatin1String("Hant")) return {"zh", "Hant", {}};
    // The region is a hint only when no script is named, so "zh-Hans-TW" stays Simplified.
    if (locale.script.isEmpty()) {
      const QString region = canonicalRegionCode(locale.region);
      if (region == QLatin1String("TW") || region == QLatin1String("HK") ||
          region == QLatin1String("MO"))
        return {"zh", "Hant", {}};
    }
    // Also reached by plain "zh", by other regions and by other scripts such as "zh-Latn-TW".
    return {"zh", "Hans", {}};
  }
  return {"en", {}, {}};
}

std::optional<AppLocale> fixedLocaleForPreference(const QString& languagePreference) {
  // Exact, case-sensitive matches: "zh_Hant" or "EN" fixes nothing, and localeForPreference then
  // follows the system list.
  if (languagePreference == QLatin1String("en")) return AppLocale{"en", {}, {}};
  if (languagePreference == QLatin1String("zh-Hans")) return AppLocale{"zh", "Hans", {}};
  if (languagePreference == QLatin1String("zh-Hant")) return AppLocale{"zh", "Hant", {}};
  return std::nullopt;
}

AppLocale localeForPreference(const QString& languagePreference, const QStringList& systemLocales) {
  if (auto fixed = fixedLocaleForPreference(languagePreference))
    return resolveAppLocale({fixed->tag()});
  return resolveAppLocale(systemLocales);
}

TextLanguage textLanguageFor(const AppLocale& locale) {
  if (canonicalLanguageCode(locale.language) != QLatin1String("zh")) return TextLanguage::English;
  return locale.script == QLatin1String("Hant") ? TextLanguage::TraditionalChinese
                                                : TextLanguage::SimplifiedChinese;
}

const AppLocalizations& lookupAppLocalizations(const AppLocale& locale) {
  // Function statics live until the program ends, so callers may keep the returned reference.
  static const AppLocalizationsEn en;
  static const AppLocalizationsZh zh;
  static const AppLocalizationsZhHans zhHans;
  static const AppLocalizationsZhHant zhHant;
  const QString language = canonicalLanguageCode(locale.language);
  if (language == QLatin1String("zh")) {
    if (locale.script == QLatin1String("Hans")) return zhHans;
    if (locale.script == QLatin1String("Hant")) return zhHant;
    return zh;
  }
  if (language == QLatin1String("en")) return en;
  throw UnsupportedLocaleError(
      QStringLiteral("No localisation for the locale \"%1\"").arg(locale.tag()).toStdString());
}

namespace {
WidgetLocalizationsLookup g_localizationsForWidget = nullptr;
}

void setWidgetLocalizationsLookup(WidgetLocalizationsLookup lookup) {
  g_localizationsForWidget = lookup;
}

const AppLocalizations& AppLocalizations::of(const QWidget* context) {
  // With no function installed, or a null answer from it, the process-wide localisation is used.
  if (g_localizationsForWidget) {
    if (const AppLocalizations* found = g_localizationsForWidget(context)) return *found;
  }
  return l10n();
}

}  // namespace cdl
