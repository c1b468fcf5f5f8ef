/*
 * Checks countryName() with one table of codes, locales and expected names, including unknown and
 * empty codes and a locale without names of its own.
 */
#include "features/library/detail/country_names.h"

#include <gtest/gtest.h>

namespace cdl {
namespace {

TEST(CountryNamesTest, CodesInAnyCaseGiveTheNameOfTheInterfaceLanguage) {
  struct Case {
    const char* code;
    const char* locale;
    const char* name;
  };
  const Case cases[] = {
      {"us", "en", "United States"},
      {"US", "en", "United States"},
      {"Us", "zh_Hans", "美国"},
      {"AU", "zh_Hant", "澳洲"},
      {"IT", "zh_Hant", "義大利"},
      {"IT", "zh-Hant", "義大利"},
      {"AU", "zh", "澳大利亚"},
      {"tw", "zh_Hans", "中国台湾"},
      {"XK", "en", "XK"},
      {"xk", "zh_Hant", "xk"},
      {"", "en", ""},
      {"gb", "fr", "United Kingdom"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ goes on after a failure, so the streamed code and locale tell which rows failed.
    EXPECT_EQ(countryName(QString::fromUtf8(c.code), QString::fromUtf8(c.locale)),
              QString::fromUtf8(c.name))
        << c.code << " under " << c.locale;
  }
}

}  // namespace
}  // namespace cdl
