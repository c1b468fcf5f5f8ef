/*
 * Turns XML text into its document element or a FormatError. parsePlainXml reports trouble through
 * a failure code, which becomes an error text here; the node it returns is only a holder whose
 * children are the top-level elements.
 */
#include "data/sources/dlna/dlna_xml.h"

#include "core/util/format_error.h"

namespace cdl::sources {

std::shared_ptr<XmlNode> parseXmlDocument(const QString& text) {
  XmlStreamParser::Failure failure = XmlStreamParser::Failure::none;
  std::unique_ptr<XmlElement> document = parsePlainXml(text, &failure);
  switch (failure) {
    case XmlStreamParser::Failure::declaresEntities:
      throw FormatError("The XML document declares a DTD or uses entities.");
    case XmlStreamParser::Failure::tooDeep:
      throw FormatError(QStringLiteral("The XML document nests deeper than %1 levels.")
                            .arg(XmlStreamParser::kMaxDepth));
    case XmlStreamParser::Failure::tooManyElements:
      throw FormatError(QStringLiteral("The XML document holds more than %1 elements.")
                            .arg(XmlStreamParser::kMaxElements));
    case XmlStreamParser::Failure::malformed:
      throw FormatError("Malformed XML.");
    case XmlStreamParser::Failure::none:
      break;
  }
  if (!document || document->children.empty()) throw FormatError("The XML document is empty.");
  if (document->children.size() > 1)
    throw FormatError("The XML document has two document elements.");
  // The element is moved out of the holder, which is freed on return; the checks above leave
  // exactly one child, so front() is valid.
  return std::shared_ptr<XmlNode>(std::move(document->children.front()));
}

}  // namespace cdl::sources
