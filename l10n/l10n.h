#pragma once

namespace cdl {

class AppLocalizations;

// The process-wide current localisation: English until the root view first builds, then the
// language the root view resolved. Code without a widget reads it each time it needs a text.
const AppLocalizations& l10n();
void setL10n(const AppLocalizations& localizations);

}  // namespace cdl
