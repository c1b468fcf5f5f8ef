#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace cdl::sources {

// A parsed XML document for the lookups of every XML answer we read (WebDAV, S3, DLNA). External
// entities are never loaded. Names are local names, whatever the prefix.
struct XmlElement {
  QString localName;
  QList<QPair<QString, QString>> attributes;  // local name -> value
  QString text;  // this element's own text, without its children's
  std::vector<std::unique_ptr<XmlElement>> children;

  // Its own text, then its descendants' in document order.
  QString innerText() const;
  QString allText() const { return innerText(); }
  QString attribute(const QString& name) const;
  // The first descendant (depth first, document order) with this local name, or null.
  const XmlElement* first(const QString& name) const;
  // Every descendant with this local name, in document order.
  QList<const XmlElement*> all(const QString& name) const;
};

// Reads a document as its bytes arrive, without recursion. Elements nest at most kMaxDepth deep
// and at most kMaxElements are held at once; each element for which `take` answers true is handed
// over as it closes and then dropped, so a long listing is never held as a whole tree.
class XmlStreamParser {
 public:
  static constexpr int kMaxDepth = 64;
  static constexpr qsizetype kMaxElements = 100'000;
  enum class Failure { none, malformed, tooDeep, tooManyElements, declaresEntities };
  using Take = std::function<bool(const XmlElement&)>;

  // plainOnly: a DTD or an entity other than the predefined ones fails the document
  // (declaresEntities), since entities can expand without bound.
  explicit XmlStreamParser(Take take = {}, bool plainOnly = false);
  ~XmlStreamParser();
  // Parses what has come so far; false once the document failed (see failure()).
  bool addData(const QByteArray& bytes);
  // The same for text already decoded: an encoding the document declares is not applied again.
  bool addText(const QString& text);
  // After the last bytes: the document node (its children are the top-level elements that were
  // not taken), or null when the document failed or ended early.
  std::unique_ptr<XmlElement> finish();
  Failure failure() const { return failure_; }

 private:
  void run();

  struct State;
  std::unique_ptr<State> state_;
  Take take_;
  bool plainOnly_ = false;
  Failure failure_ = Failure::none;
};

// The whole document at once (XmlStreamParser without taking), or null for malformed XML.
std::unique_ptr<XmlElement> parseXml(const QByteArray& bytes);
// The same for a document in plain XML only, refusing a DTD and entities; also the failure.
std::unique_ptr<XmlElement> parsePlainXml(const QString& text, XmlStreamParser::Failure* failure);
// The trimmed inner text of the first descendant element with that local name.
std::optional<QString> xmlText(const XmlElement& document, const QString& name);
// The descendant elements with that local name (any prefix, case-sensitive), in document order.
QList<const XmlElement*> xmlElements(const XmlElement& node, const QString& name);

}  // namespace cdl::sources
