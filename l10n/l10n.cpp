/*
 * Keeps an unowned pointer to the current localisation, so an object given to setL10n must outlive
 * later l10n calls.
 */
#include "l10n/l10n.h"

#include "l10n/app_localizations.h"

namespace cdl {

namespace {
const AppLocalizations* g_current = nullptr;
}

const AppLocalizations& l10n() {
  if (!g_current) g_current = &lookupAppLocalizations({"en", {}, {}});
  return *g_current;
}

void setL10n(const AppLocalizations& localizations) { g_current = &localizations; }

}  // namespace cdl
