#pragma once

#include <QString>

namespace cdl {

// The name of an ISO 3166-1 alpha-2 country code of an item's "countries" field in the
// interface language, given by the localisation's locale name ("en", "zh", "zh_Hans",
// "zh_Hant"). Any case of a known code works; an unknown code comes back as it was passed.
QString countryName(const QString& code, const QString& localeName);

}  // namespace cdl
