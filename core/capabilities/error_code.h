#pragma once

#include <QString>
#include <QStringView>

namespace cdl {

// The vocabulary of PluginException codes. The string forms (toString) are what stored rows,
// channels and callers see, so a name here never changes once shipped.
enum class ErrorCode {
  cancelled,
  timeout,
  notFound,
  invalidInput,
  permissionDenied,
  authRequired,
  networkUnavailable,
  remoteUnavailable,
  quotaExceeded,
  disabled,
  unsupported,
  conflict,
  resumeConflict,
  lengthMismatch,
  writeFailed,
  sourceNotWritable,
  serviceIdentityMismatch,
  invalidArtwork,   // a server image that is missing or of a refused type
  invalidMetadata,  // a metadata answer that does not match the query
  // A work conflicts with an item's identity; a person has to confirm which is right.
  identityConflict,
  rateLimited,
  // The resource is in use (a full artwork queue, a preempted load); retrying later may work.
  busy,
  // A service answered with a status its client does not expect.
  providerError,
  // The remote tunnel library is missing from this build or lacks one of its functions.
  remoteCoreUnavailable,
  // The remote tunnel library refused to start a relay for the route.
  remoteConnectionFailed,
  // The service on the local network did not answer or failed its identity check.
  localIdentityUnavailable,
  // Any code outside this vocabulary, read from a stored row or a channel; "unknown".
  unknown,
};

QString toString(ErrorCode code);

// The code named by text; ErrorCode::unknown for any other text (case matters: "NotFound" is
// unknown). Callers that pass the code on keep the original text beside it.
ErrorCode errorCodeFromString(QStringView text);

}  // namespace cdl
