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
}  // namespace SourcePresentation

}  // namespace cdl
