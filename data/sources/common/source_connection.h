#pragma once

#include <QString>

#include "data/sources/config/source_config.h"
#include "data/sources/config/source_kind.h"

namespace cdl {

// The address fields of a network source as the source form shows them.
struct SourceConnection {
  QString host;
  int port = 80;
  QString path;  // without leading "/"
  bool https = false;

  // Splits a stored (already normalised) address into the form's fields.
  static SourceConnection fromConfig(const SourceConfig& config);

  // The normalised address built from the form's fields; throws FormatError with a localised
  // message when they do not make one.
  static QString address(SourceKind kind, const QString& host, bool https, const QString& path,
                         const QString& port);
};

// Whether a secret stored for `before` may still be used for `after`: the same user name and the
// same origin (scheme, host and port), or the same host and port moved from http to https. A
// secret never follows an address to another server, nor from https down to http.
bool sameCredentialTarget(const SourceConfig& before, const SourceConfig& after);

}  // namespace cdl
