/*
 * Maps error codes to their string forms and back through one table, so both directions agree by
 * construction. Each lookup is a linear scan that stops at the first match, and each falls back to
 * unknown instead of failing.
 */
#include "core/capabilities/error_code.h"

#include <array>
#include <utility>

namespace cdl {
namespace {

// The size is written out: a 28th row without raising it does not compile, while a size larger
// than the number of rows leaves trailing pairs with a null name.
constexpr std::array<std::pair<ErrorCode, const char*>, 27> kNames{{
    {ErrorCode::cancelled, "cancelled"},
    {ErrorCode::timeout, "timeout"},
    {ErrorCode::notFound, "notFound"},
    {ErrorCode::invalidInput, "invalidInput"},
    {ErrorCode::permissionDenied, "permissionDenied"},
    {ErrorCode::authRequired, "authRequired"},
    {ErrorCode::networkUnavailable, "networkUnavailable"},
    {ErrorCode::remoteUnavailable, "remoteUnavailable"},
    {ErrorCode::quotaExceeded, "quotaExceeded"},
    {ErrorCode::disabled, "disabled"},
    {ErrorCode::unsupported, "unsupported"},
    {ErrorCode::conflict, "conflict"},
    {ErrorCode::resumeConflict, "resumeConflict"},
    {ErrorCode::lengthMismatch, "lengthMismatch"},
    {ErrorCode::writeFailed, "writeFailed"},
    {ErrorCode::sourceNotWritable, "sourceNotWritable"},
    {ErrorCode::serviceIdentityMismatch, "serviceIdentityMismatch"},
    {ErrorCode::invalidArtwork, "invalidArtwork"},
    {ErrorCode::invalidMetadata, "invalidMetadata"},
    {ErrorCode::identityConflict, "identityConflict"},
    {ErrorCode::rateLimited, "rateLimited"},
    {ErrorCode::busy, "busy"},
    {ErrorCode::providerError, "providerError"},
    {ErrorCode::remoteCoreUnavailable, "remoteCoreUnavailable"},
    {ErrorCode::remoteConnectionFailed, "remoteConnectionFailed"},
    {ErrorCode::localIdentityUnavailable, "localIdentityUnavailable"},
    {ErrorCode::unknown, "unknown"},
}};

}  // namespace

QString toString(ErrorCode code) {
  for (const auto& [value, name] : kNames) {
    if (value == code) return QString::fromLatin1(name);
  }
  // Reached only for a value without a row, which then reads back as ErrorCode::unknown.
  return QStringLiteral("unknown");
}

ErrorCode errorCodeFromString(QStringView text) {
  for (const auto& [value, name] : kNames) {
    // Compares the whole text exactly, so "Busy" or "cancelled " matches no row.
    if (text == QLatin1String(name)) return value;
  }
  return ErrorCode::unknown;
}

}  // namespace cdl
