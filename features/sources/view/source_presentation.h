#pragma once

#include <QString>

#include "capabilities/sources/source_manager.h"
#include "data/sources/config/source_credential_broker.h"

class QWidget;

namespace cdl {

// The status texts of a connection row.
namespace SourcePresentation {
// Never for a disabled source; always for a failed one; otherwise when the credentials are
// missing, expiring, expired or rejected.
bool needsAttention(SourceApplicationStatus status, SourceAuthorization authorization);
// "Disabled", "Connection failed", the credential text, "Ready" or "Awaiting verification".
QString summary(const QWidget* context, SourceApplicationStatus status,
                SourceAuthorization authorization);
QString credential(const QWidget* context, SourceAuthorization authorization);

// The names of kinds and sources in the language of the context's view; the configuration's own
// typeLabel(), displayName() and titleName() follow the process language.
QString kindLabel(const QWidget* context, SourceKind kind);
QString typeLabel(const QWidget* context, const SourceConfig& config);
// "<type> · <name or address>".
QString displayName(const QWidget* context, const SourceConfig& config);
// The source's own name, else its displayName().
QString titleName(const QWidget* context, const SourceConfig& config);
}  // namespace SourcePresentation

}  // namespace cdl
