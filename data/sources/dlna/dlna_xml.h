#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <memory>

namespace cdl::sources {

// One element of a parsed XML document; names are matched by local name, whatever the prefix.
struct XmlNode {
  QString localName;
  QList<QPair<QString, QString>> attributes;  // local name -> value
  QList<std::shared_ptr<XmlNode>> children;
  QString text;  // the element's own character data

  QString attribute(const QString& name) const;
  // The text of the element and all its descendants, in document order.
  QString allText() const;
  // The first descendant (depth first, document order) with this local name.
  const XmlNode* first(const QString& name) const;
  // Every descendant with this local name, in document order.
  QList<const XmlNode*> all(const QString& name) const;
};

// Parses a document; a DTD, an entity reference other than the predefined ones, or malformed XML
// throws FormatError. The returned element is the document element.
std::shared_ptr<XmlNode> parseXml(const QString& text);

}  // namespace cdl::sources
