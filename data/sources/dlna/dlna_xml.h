#pragma once

#include <QString>
#include <memory>

#include "data/sources/common/xml_reader.h"

namespace cdl::sources {

// DLNA reads its documents with the reader every XML answer goes through.
using XmlNode = XmlElement;

// Parses a device description, a SOAP answer or a DIDL-Lite result. A DTD, an entity reference
// other than the predefined ones, nesting deeper than 64 levels, more than 100000 elements or
// malformed XML throws FormatError; nothing is kept of such a document. The returned element is
// the document element.
std::shared_ptr<XmlNode> parseXmlDocument(const QString& text);

}  // namespace cdl::sources
