#include "data/sources/dlna/dlna_xml.h"

#include <QXmlStreamReader>

#include "core/util/format_error.h"

namespace cdl::sources {

QString XmlNode::attribute(const QString& name) const {
  for (const auto& [key, value] : attributes)
    if (key == name) return value;
  return {};
}

QString XmlNode::allText() const {
  QString out = text;
  for (const auto& child : children) out += child->allText();
  return out;
}

const XmlNode* XmlNode::first(const QString& name) const {
  for (const auto& child : children) {
    if (child->localName == name) return child.get();
    if (const XmlNode* found = child->first(name)) return found;
  }
  return nullptr;
}

QList<const XmlNode*> XmlNode::all(const QString& name) const {
  QList<const XmlNode*> found;
  for (const auto& child : children) {
    if (child->localName == name) found << child.get();
    found << child->all(name);
  }
  return found;
}

std::shared_ptr<XmlNode> parseXml(const QString& text) {
  QXmlStreamReader reader(text);
  std::shared_ptr<XmlNode> root;
  QList<XmlNode*> open;
  while (!reader.atEnd()) {
    switch (reader.readNext()) {
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::EntityReference:
        // Entities can expand without bound or name outside files: documents keep to plain XML.
        throw FormatError("The XML document declares a DTD or uses entities.");
      case QXmlStreamReader::StartElement: {
        auto element = std::make_shared<XmlNode>();
        element->localName = reader.name().toString();
        for (const auto& attribute : reader.attributes())
          element->attributes.append({attribute.name().toString(), attribute.value().toString()});
        if (open.isEmpty()) {
          if (root) throw FormatError("The XML document has two document elements.");
          root = element;
        } else {
          open.last()->children << element;
        }
        open << element.get();
        break;
      }
      case QXmlStreamReader::EndElement:
        if (!open.isEmpty()) open.removeLast();
        break;
      case QXmlStreamReader::Characters:
        if (!open.isEmpty()) open.last()->text += reader.text();
        break;
      default:
        break;
    }
  }
  if (reader.hasError())
    throw FormatError(QStringLiteral("Malformed XML: ") + reader.errorString());
  if (!root) throw FormatError("The XML document is empty.");
  return root;
}

}  // namespace cdl::sources
