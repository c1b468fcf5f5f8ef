#pragma once

#include <QString>

class QWidget;

namespace cdl {

// Texts of the Connector binding page. Each has an English, a Simplified and a Traditional
// Chinese form (connector_binding_texts.cpp).
enum class ConnectorBindingText {
  Title,
  Intro,
  PairingCode,
  NotAdmin,
  Review,
  KeyNeedsLink,
  NoSpaceKey,
  AuthorizeTitle,
  AuthorizeMessage,  // %1: the Connector's name
  BindMessage,       // %1: name, %2: space id, %3: code
  Authorize,
  Cancel,
  InvalidCode,
  ExpiredCode,
  BindFailed,
};

QString connectorBindingText(ConnectorBindingText id, const QString& localeName);
QString connectorBindingText(const QWidget* context, ConnectorBindingText id);

}  // namespace cdl
