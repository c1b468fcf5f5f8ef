/*
 * Turns XML into a tree of XmlElement nodes and searches that tree. Each addData or addText call
 * hands its input to a QXmlStreamReader, and run() then uses up the tokens available so far,
 * hanging new elements under the innermost open one. A failure is final: it ends run() and makes
 * later calls return at once. finish() gives the tree away once the root has closed. Searches and
 * text gathering keep their own stack instead of recursing.
 */
#include "data/sources/common/xml_reader.h"

#include <QXmlStreamReader>

namespace cdl::sources {

// Children are pushed last to first so that the first is popped next. An element's own text comes
// out in one run: if it holds x, then a child with y, then z, the result is xzy.
QString XmlElement::innerText() const {
  QString out;
  std::vector<const XmlElement*> pending{this};
  while (!pending.empty()) {
    const XmlElement* element = pending.back();
    pending.pop_back();
    out += element->text;
    for (auto it = element->children.rbegin(); it != element->children.rend(); ++it)
      pending.push_back(it->get());
  }
  return out;
}

struct XmlStreamParser::State {
  QXmlStreamReader reader;
  std::unique_ptr<XmlElement> document = std::make_unique<XmlElement>();
  // The first entry is the document node, which is not counted in held. The raw pointers stay good
  // while the child vectors grow, because each node has its own allocation. This initialiser reads
  // document, which must therefore be declared first.
  std::vector<XmlElement*> open{document.get()};
  qsizetype held = 0;
  bool sawRoot = false;
};

XmlStreamParser::XmlStreamParser(Take take, bool plainOnly)
    : state_(std::make_unique<State>()), take_(std::move(take)), plainOnly_(plainOnly) {}

// Defined here because deleting State needs its complete type.
XmlStreamParser::~XmlStreamParser() = default;

bool XmlStreamParser::addData(const QByteArray& bytes) {
  if (failure_ != Failure::none) return false;
  state_->reader.addData(bytes);
  run();
  return failure_ == Failure::none;
}

bool XmlStreamParser::addText(const QString& text) {
  if (failure_ != Failure::none) return false;
  state_->reader.addData(text);
  run();
  return failure_ == Failure::none;
}

namespace {
// Counts the root and what is still below it. Descendants taken earlier have left both the tree
// and held, so they are not subtracted twice.
qsizetype countTree(const XmlElement& root) {
  qsizetype n = 0;
  std::vector<const XmlElement*> pending{&root};
  while (!pending.empty()) {
    const XmlElement* element = pending.back();
    pending.pop_back();
    ++n;
    for (const auto& child : element->children) pending.push_back(child.get());
  }
  return n;
}
}  // namespace

void XmlStreamParser::run() {
  State& s = *state_;
  while (!s.reader.atEnd()) {
    switch (s.reader.readNext()) {
      // Predefined entities such as &amp; arrive as Characters and pass even with plainOnly_.
      // Without it, both of these tokens are skipped.
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::EntityReference:
        if (plainOnly_) {
          failure_ = Failure::declaresEntities;
          return;
        }
        break;
      case QXmlStreamReader::StartElement: {
        // open includes the document node, so its size equals the depth the new element would
        // have: the 64th level passes and the 65th fails.
        if (int(s.open.size()) > kMaxDepth) {
          failure_ = Failure::tooDeep;
          return;
        }
        if (++s.held > kMaxElements) {
          failure_ = Failure::tooManyElements;
          return;
        }
        auto element = std::make_unique<XmlElement>();
        element->localName = s.reader.name().toString();
        for (const auto& attribute : s.reader.attributes())
          element->attributes.append({attribute.name().toString(), attribute.value().toString()});
        XmlElement* raw = element.get();
        s.open.back()->children.push_back(std::move(element));
        s.open.push_back(raw);
        s.sawRoot = true;
        break;
      }
      case QXmlStreamReader::EndElement: {
        XmlElement* closed = s.open.back();
        s.open.pop_back();
        // Children close first, so a taken child is already missing when its parent is offered.
        // The reference is good only during the call. Counting must come before pop_back, which
        // destroys the element.
        if (take_ && take_(*closed)) {
          s.held -= countTree(*closed);
          s.open.back()->children.pop_back();  // the closed element is its parent's last child
        }
        break;
      }
      case QXmlStreamReader::Characters:
        // Text belongs to the innermost element only: innerText() gathers it when asked.
        // Whitespace between elements is dropped, but not inside text that has begun ("A &amp; B").
        if (!s.reader.isWhitespace() || !s.open.back()->text.isEmpty())
          s.open.back()->text += s.reader.text();
        break;
      default:
        break;
    }
  }
  // A premature end only means that more input may follow, and finish() decides about it.
  if (s.reader.hasError() && s.reader.error() != QXmlStreamReader::PrematureEndOfDocumentError)
    failure_ = Failure::malformed;
}

// Moves the tree out, so it is to be called once. sawRoot stays set when the root itself was
// taken, so a document left without children still counts as read.
std::unique_ptr<XmlElement> XmlStreamParser::finish() {
  if (failure_ != Failure::none) return nullptr;
  // Fed in pieces, the reader cannot know the last one came: a document that closed its root
  // element is whole, whatever it says about a premature end.
  if (!state_->sawRoot || state_->open.size() != 1) {
    failure_ = Failure::malformed;
    return nullptr;
  }
  return std::move(state_->document);
}

std::unique_ptr<XmlElement> parseXml(const QByteArray& bytes) {
  XmlStreamParser parser;
  if (!parser.addData(bytes)) return nullptr;
  return parser.finish();
}

namespace {
// Depth-first in document order without recursion.
void collect(const XmlElement& node, const QString& name, QList<const XmlElement*>& out,
             bool firstOnly) {
  // The starting node itself is not compared, only what lies below it.
  std::vector<const XmlElement*> pending;
  for (auto it = node.children.rbegin(); it != node.children.rend(); ++it)
    pending.push_back(it->get());
  while (!pending.empty()) {
    const XmlElement* element = pending.back();
    pending.pop_back();
    if (element->localName == name) {
      out.append(element);
      if (firstOnly) return;
    }
    // A match is searched as well, so an element nested in one of the same name is also found.
    for (auto it = element->children.rbegin(); it != element->children.rend(); ++it)
      pending.push_back(it->get());
  }
}
}  // namespace

std::unique_ptr<XmlElement> parsePlainXml(const QString& text, XmlStreamParser::Failure* failure) {
  XmlStreamParser parser({}, true);
  std::unique_ptr<XmlElement> document;
  // finish() may set a failure of its own, so the failure is read only afterwards. On success it
  // is set to none.
  if (parser.addText(text)) document = parser.finish();
  if (failure) *failure = parser.failure();
  return document;
}

QString XmlElement::attribute(const QString& name) const {
  // With two attributes that differ only in prefix, the first one wins.
  for (const auto& [key, value] : attributes)
    if (key == name) return value;
  return {};
}

// The result points into the tree and is good only as long as the tree lives.
const XmlElement* XmlElement::first(const QString& name) const {
  QList<const XmlElement*> found;
  collect(*this, name, found, true);
  return found.isEmpty() ? nullptr : found.first();
}

QList<const XmlElement*> XmlElement::all(const QString& name) const {
  QList<const XmlElement*> found;
  collect(*this, name, found, false);
  return found;
}

std::optional<QString> xmlText(const XmlElement& document, const QString& name) {
  QList<const XmlElement*> found;
  collect(document, name, found, true);
  // nullopt means no such element; one without text gives an empty string instead.
  if (found.isEmpty()) return std::nullopt;
  return found.first()->innerText().trimmed();
}

QList<const XmlElement*> xmlElements(const XmlElement& node, const QString& name) {
  QList<const XmlElement*> found;
  collect(node, name, found, false);
  return found;
}

}  // namespace cdl::sources
