#pragma once

#include <QString>
#include <optional>
#include <utility>

namespace cdl {

// The pairing code a Connector shows, typed or read from its "cinderlux://connector-bind" link.
struct ConnectorBindingCode {
  // The normalised code (hyphens removed, upper case, 10 characters of A-H, J-N, P-Z, 2-9) and
  // the Connector's public key of a version-2 link; throws FormatError("Invalid Connector
  // pairing code").
  static std::pair<QString, std::optional<QString>> read(const QString& input);
  static QString parse(const QString& input) { return read(input).first; }
};

}  // namespace cdl
