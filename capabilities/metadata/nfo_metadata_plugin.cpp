/*
 * Turns an NFO sidecar, a small XML file beside a media item, into one metadata record. A lookup
 * reads the attachment through an injected reader, then parses the bytes in stages: size, UTF-8,
 * declarations, raw tag limits, XML tree, and finally the fields. Broken or oversized documents
 * throw a PluginException, while unusable single entries such as a bad rating or image path are
 * left out. Image paths are resolved against the folder of the NFO itself, so the record refers
 * only to the same source instance.
 */
#include "capabilities/metadata/nfo_metadata_plugin.h"

#include "capabilities/metadata/nfo_metadata_texts.h"
#include "capabilities/sources/source_manager.h"
#include "core/capabilities/plugin_exception.h"
#include "packages/cinderlux_recognition/ecma_regex.h"

#include <QCryptographicHash>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QXmlStreamReader>
#include <cmath>

namespace cdl {

namespace {

// The limits on tags, depth and single values end the parse with quotaExceeded. The two list
// limits don't throw: surplus entries are ignored, and long text is dropped or cut.
constexpr int kNfoMaxTags = 20000;
constexpr int kNfoMaxDepth = 32;
constexpr qsizetype kNfoMaxValue = 32768;
constexpr int kNfoMaxListEntries = 100;
constexpr qsizetype kNfoMaxListText = 1024;

// Callers rely on this not returning: they use the checked value straight afterwards, and the DTD
// case in nfoReadDocument has no break.
[[noreturn]] void nfoFail(ErrorCode code, NfoText text) {
  throw PluginException(code, nfoText(text), false);
}

// One element of the parsed document. Its text is the run of text pieces recorded while it was
// open, so nested text is kept once however deep it lies.
struct NfoElement {
  QString qualifiedName;
  QString localName;
  QHash<QString, QString> attributes;
  // Indexes into NfoDocument::elements rather than pointers, because that list may reallocate
  // while the tree is still growing.
  QList<int> children;
  // Half-open range into NfoDocument::pieces. For <plot>a<b>c</b>d</plot> the pieces are a, c, d;
  // plot holds 0 to 3 and b holds 1 to 2.
  qsizetype firstPiece = 0;
  qsizetype endPiece = 0;
};

struct NfoDocument {
  QList<NfoElement> elements;  // [0] is the root
  QStringList pieces;

  // Joins the text of the element and of everything nested in it, in document order; an element
  // without text gives an empty string.
  QString text(const NfoElement& element) const {
    QString out;
    for (qsizetype i = element.firstPiece; i < element.endPiece; ++i) out += pieces[i];
    return out;
  }
  // The first direct child named as written, or null.
  const NfoElement* child(const NfoElement& parent, QStringView name) const {
    for (int index : parent.children) {
      if (elements[index].qualifiedName == name) return &elements[index];
    }
    return nullptr;
  }
  // The pointers refer into elements, so they hold only while the document lives and its list is
  // not changed.
  QList<const NfoElement*> childrenNamed(const NfoElement& parent, QStringView name) const {
    QList<const NfoElement*> out;
    for (int index : parent.children) {
      if (elements[index].qualifiedName == name) out.append(&elements[index]);
    }
    return out;
  }
};

// Counts and nests the raw tags before the XML parser sees the text.
void nfoCheckTags(const QString& text) {
  static const QRegularExpression tag = ecmaRegex(u"<[^>]*>");
  int count = 0;
  int depth = 0;
  QRegularExpressionMatchIterator it = tag.globalMatch(text);
  while (it.hasNext()) {
    const QStringView match = it.next().capturedView();
    if (++count > kNfoMaxTags) nfoFail(ErrorCode::quotaExceeded, NfoText::tooManyNodes);
    if (match.startsWith(u"</")) {
      --depth;
    } else if (!match.startsWith(u"<?") && !match.startsWith(u"<!") && !match.endsWith(u"/>")) {
      if (++depth > kNfoMaxDepth) nfoFail(ErrorCode::quotaExceeded, NfoText::nestedTooDeeply);
    }
  }
}

NfoDocument nfoReadDocument(const QString& text) {
  NfoDocument document;
  // Indexes of the elements not yet closed, innermost last. Its last entry is the parent of the
  // next element, and an empty stack means the position is outside the root.
  QList<int> open;
  QXmlStreamReader reader(text);
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    switch (token) {
      case QXmlStreamReader::DTD:
      case QXmlStreamReader::EntityReference:
        // Nothing is ever resolved or fetched.
        nfoFail(ErrorCode::invalidMetadata, NfoText::declarations);
      case QXmlStreamReader::StartElement: {
        if (open.isEmpty() && !document.elements.isEmpty()) break;  // the parser reports it
        NfoElement element;
        element.qualifiedName = reader.qualifiedName().toString();
        element.localName = reader.name().toString();
        for (const QXmlStreamAttribute& attribute : reader.attributes())
          element.attributes.insert(attribute.qualifiedName().toString(),
                                    attribute.value().toString());
        // Must be taken before any text of this element is recorded; the matching end tag then
        // closes the range with the piece count at that moment.
        element.firstPiece = document.pieces.size();
        const int index = static_cast<int>(document.elements.size());
        if (!open.isEmpty()) document.elements[open.last()].children.append(index);
        document.elements.append(element);
        open.append(index);
        break;
      }
      case QXmlStreamReader::EndElement:
        if (!open.isEmpty()) document.elements[open.takeLast()].endPiece = document.pieces.size();
        break;
      case QXmlStreamReader::Characters:
        // Text outside the root is dropped, since no element's range could cover it.
        if (!open.isEmpty()) document.pieces.append(reader.text().toString());
        break;
      default:
        break;
    }
  }
  // The reader also stops on an error, so the tree counts only after this check. Past it, each
  // element has met its end tag and has a valid endPiece.
  if (reader.hasError() || document.elements.isEmpty())
    nfoFail(ErrorCode::invalidMetadata, NfoText::unparsable);
  return document;
}

// Picks the kind from the root element's name, compared case-sensitively; any other root makes
// parse refuse the file.
std::optional<MediaKind> nfoKindOf(const QString& rootName) {
  if (rootName == u"movie") return MediaKind::movie;
  if (rootName == u"tvshow") return MediaKind::series;
  if (rootName == u"season") return MediaKind::season;
  if (rootName == u"episodedetails") return MediaKind::episode;
  return std::nullopt;
}

// Gives a number only if the whole text is one: "12" gives 12, while "12a", a value too large for
// 64 bits or a missing text gives none.
std::optional<qint64> nfoInteger(const std::optional<QString>& text) {
  if (!text) return std::nullopt;
  bool ok = false;
  const qint64 value = text->toLongLong(&ok, 10);
  return ok ? std::optional<qint64>(value) : std::nullopt;
}

// A finite decimal number; NaN and infinities cannot be stored in the record's JSON and count as
// no number.
std::optional<double> nfoDecimal(const QString& text) {
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The record's JSON takes std::string, and toStdString encodes it as UTF-8.
std::string nfoStd(const QString& text) { return text.toStdString(); }

}  // namespace

NfoMetadataPlugin::NfoMetadataPlugin(AttachmentReader readAttachment)
    : readAttachment_(std::move(readAttachment)) {}

namespace {
// The parameters are taken by value so that they live in the coroutine frame and outlast the call
// that started the read.
QCoro::Task<QByteArray> nfoReadThroughManager(QPointer<SourceManager> manager, ResourceRef ref,
                                              qint64 maxBytes) {
  // The manager went first: the read was cancelled by its closing.
  if (!manager) throw SourceWriteCancellation::cancelledError();
  co_return co_await manager->readAttachment(std::move(ref), maxBytes);
}
}  // namespace

// The plugin may outlive the manager, so it keeps a QPointer, which turns null when the manager is
// destroyed. The lambda is no coroutine itself: it passes its capture on as an argument, so the
// running read does not depend on the lambda's lifetime.
std::shared_ptr<NfoMetadataPlugin> NfoMetadataPlugin::forSourceManager(SourceManager* manager) {
  QPointer<SourceManager> guarded(manager);
  return std::make_shared<NfoMetadataPlugin>([guarded](ResourceRef ref, qint64 maxBytes) {
    return nfoReadThroughManager(guarded, std::move(ref), maxBytes);
  });
}

std::set<MetadataAction> NfoMetadataPlugin::actions() const { return {MetadataAction::details}; }

// Serves only the details action and needs an attachment. The result holds exactly one record;
// errors from the read or from parse pass on to the awaiting caller.
QCoro::Task<MetadataResult> NfoMetadataPlugin::lookup(MetadataRequest request, CallContext) {
  if (request.action != MetadataAction::details || !request.attachment)
    nfoFail(ErrorCode::invalidInput, NfoText::needsAttachment);
  const ResourceRef nfo = *request.attachment;
  QCoro::Task<QByteArray> reading = readAttachment_(nfo, kMaxNfoBytes);
  const QByteArray bytes = co_await std::move(reading);  // g++ 12: see docs/ARCHITECTURE.md
  co_return MetadataResult({parse(bytes, nfo)});
}

QCoro::Task<void> NfoMetadataPlugin::dispose() { co_return; }

MetadataRecord NfoMetadataPlugin::parse(const QByteArray& bytes, const ResourceRef& nfo) {
  // Repeats the limit given to the reader, so the bound holds even if a reader returns more than
  // asked.
  if (bytes.size() > kMaxNfoBytes) nfoFail(ErrorCode::quotaExceeded, NfoText::tooLarge);
  // Stateless makes a sequence cut off at the end of the bytes an error instead of leaving it
  // pending for a next call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // Naming QString here forces the decoding, which decode() otherwise puts off; hasError() would
  // say nothing useful before it.
  const QString text = decoder.decode(bytes);
  if (decoder.hasError()) nfoFail(ErrorCode::invalidMetadata, NfoText::unparsable);
  // Searches the raw text ahead of the XML parser, so a match inside a comment or CDATA section
  // refuses the file too.
  static const QRegularExpression declaration =
      ecmaRegex(u"<!\\s*(DOCTYPE|ENTITY)", EcmaCase::insensitive);
  if (declaration.match(text).hasMatch())
    nfoFail(ErrorCode::invalidMetadata, NfoText::declarations);
  nfoCheckTags(text);

  const NfoDocument document = nfoReadDocument(text);
  const NfoElement& root = document.elements.front();
  const std::optional<MediaKind> kind = nfoKindOf(root.localName);
  if (!kind) nfoFail(ErrorCode::invalidMetadata, NfoText::unsupportedItemType);

  // Reads the first direct child of that name. Missing or blank counts as absent; text over the
  // limit fails the whole parse instead of being cut.
  auto value = [&](QStringView name) -> std::optional<QString> {
    const NfoElement* element = document.child(root, name);
    if (!element) return std::nullopt;
    const QString trimmed = document.text(*element).trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    if (trimmed.size() > kNfoMaxValue) nfoFail(ErrorCode::quotaExceeded, NfoText::fieldTooLong);
    return trimmed;
  };

  MetadataRecord record;
  // Hashes the raw bytes, so any edit to the file, even in whitespace, gives a new revision.
  record.contentRevision =
      QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
  // The record is identified by where the NFO lies: instance "a" gives provider "nfo:a", with the
  // resource id as the record id.
  record.ref.provider = QStringLiteral("nfo:") + nfo.instance;
  record.ref.kind = *kind;
  record.ref.id = nfo.id;
  // The standard code for an undetermined language, as no language is read from the document.
  record.language = QStringLiteral("und");

  OrderedJson& fields = record.fields;
  const std::pair<const char16_t*, const char*> texts[] = {{u"title", "title"},
                                                           {u"originaltitle", "originalTitle"},
                                                           {u"plot", "overview"},
                                                           {u"showtitle", "showTitle"},
                                                           {u"premiered", "airDate"}};
  for (const auto& [element, field] : texts) {
    if (const auto text = value(element)) fields[field] = nfoStd(*text);
  }
  const std::optional<qint64> year = nfoInteger(value(u"year"));
  const std::optional<qint64> season = nfoInteger(value(u"season"));
  const std::optional<qint64> episode = nfoInteger(value(u"episode"));
  // These test presence, not the number, so season 0 is still stored.
  if (year) fields["year"] = *year;
  if (season) fields["season"] = *season;
  if (episode) fields["episode"] = *episode;
  fields["kind"] = nfoStd(media_kind::name(*kind));

  // The cap counts elements looked at, not entries kept: with 3 blank ones among the first 100,
  // the list has 97 entries and the 101st is not read.
  auto textList = [&](QStringView name) {
    OrderedJson list = OrderedJson::array();
    const QList<const NfoElement*> elements = document.childrenNamed(root, name);
    for (qsizetype i = 0; i < elements.size() && i < kNfoMaxListEntries; ++i) {
      const QString text = document.text(*elements[i]).trimmed();
      if (!text.isEmpty() && text.size() <= kNfoMaxListText) list.push_back(nfoStd(text));
    }
    return list;
  };
  if (OrderedJson genres = textList(u"genre"); !genres.empty()) fields["genres"] = genres;
  if (OrderedJson directors = textList(u"director"); !directors.empty())
    fields["directors"] = directors;

  OrderedJson cast = OrderedJson::array();
  const QList<const NfoElement*> actors = document.childrenNamed(root, u"actor");
  for (qsizetype i = 0; i < actors.size() && i < kNfoMaxListEntries; ++i) {
    // Unlike the lists above, long text is cut to the limit and a missing part becomes an empty
    // string, so each cast entry has both keys.
    auto part = [&](QStringView name) {
      const NfoElement* element = document.child(*actors[i], name);
      return element ? document.text(*element).left(kNfoMaxListText) : QString();
    };
    OrderedJson actor = OrderedJson::object();
    actor["name"] = nfoStd(part(u"name"));
    actor["role"] = nfoStd(part(u"role"));
    cast.push_back(actor);
  }
  if (!cast.empty()) fields["cast"] = cast;

  OrderedJson ratings = OrderedJson::object();
  if (const NfoElement* list = document.child(root, u"ratings")) {
    for (const NfoElement* rating : document.childrenNamed(*list, u"rating")) {
      const NfoElement* number = document.child(*rating, u"value");
      const std::optional<double> parsed =
          number ? nfoDecimal(document.text(*number)) : std::nullopt;
      // A rating without a readable number is skipped. One without a name goes under "nfo", a
      // later one of the same name replaces the earlier, and a missing or unreadable max becomes
      // 10.
      if (!parsed) continue;
      const QString name = rating->attributes.value(QStringLiteral("name"), QStringLiteral("nfo"));
      const std::optional<double> max =
          rating->attributes.contains(QStringLiteral("max"))
              ? nfoDecimal(rating->attributes.value(QStringLiteral("max")))
              : std::nullopt;
      ratings[nfoStd(name)] = OrderedJson{{"value", *parsed}, {"max", max.value_or(10.0)}};
    }
  }
  // The plain rating element counts only if the nested ratings gave nothing usable.
  if (ratings.empty()) {
    if (const auto text = value(u"rating")) {
      if (const std::optional<double> parsed = nfoDecimal(*text))
        ratings["nfo"] = OrderedJson{{"value", *parsed}, {"max", 10.0}};
    }
  }
  if (!ratings.empty()) fields["ratings"] = ratings;

  static const QRegularExpression externalId = ecmaRegex(u"^[a-zA-Z0-9_-]{1,128}$");
  for (const NfoElement* unique : document.childrenNamed(root, u"uniqueid")) {
    // Lowercased before the comparison, so type="IMDB" is accepted as well.
    const QString provider = unique->attributes.value(QStringLiteral("type")).toLower();
    const QString id = document.text(*unique).trimmed();
    if (provider != u"tmdb" && provider != u"imdb" && provider != u"tvdb") continue;
    if (!externalId.match(id).hasMatch()) continue;
    MetadataRef ref;
    ref.provider = provider;
    ref.kind = *kind;
    ref.id = id;
    ref.season = season;
    ref.episode = episode;
    record.externalIds.append(ref);
  }
  // Worked out after the loop, so an imdb uniqueid wins and the older id element is used only
  // without one.
  const bool hasImdb = std::any_of(record.externalIds.begin(), record.externalIds.end(),
                                   [](const MetadataRef& ref) { return ref.provider == u"imdb"; });
  if (const auto id = value(u"id"); id && id->startsWith(u"tt") && !hasImdb) {
    MetadataRef ref;
    ref.provider = QStringLiteral("imdb");
    ref.kind = *kind;
    ref.id = *id;
    record.externalIds.append(ref);
  }

  // Adds one image, or nothing if its path is refused. Thumbs under fanart are backdrops whatever
  // their aspect; root thumbs are posters unless the aspect is "banner".
  auto addArtwork = [&](const NfoElement& thumb, bool backdrop) {
    const std::optional<ResourceRef> image =
        relativeAttachment(nfo, document.text(thumb).trimmed());
    if (!image) return;
    ArtworkDescriptor artwork;
    artwork.id = nfo.instance + u':' + image->id;
    artwork.type = backdrop || thumb.attributes.value(QStringLiteral("aspect")) == u"banner"
                       ? QStringLiteral("backdrop")
                       : QStringLiteral("poster");
    artwork.source = image;
    record.artwork.append(artwork);
  };
  for (const NfoElement* thumb : document.childrenNamed(root, u"thumb")) addArtwork(*thumb, false);
  if (const NfoElement* fanart = document.child(root, u"fanart")) {
    for (const NfoElement* thumb : document.childrenNamed(*fanart, u"thumb"))
      addArtwork(*thumb, true);
  }

  // Must list each root child read above: a field added there but not here would be read and still
  // reported as unsupported.
  static const QSet<QString> known = {"title", "originaltitle", "plot",    "showtitle", "premiered",
                                      "year",  "season",        "episode", "genre",     "director",
                                      "actor", "ratings",       "rating",  "uniqueid",  "id",
                                      "thumb", "fanart"};
  // Keeps a repeated unknown element down to one warning, placed where the name first occurs.
  QSet<QString> warned;
  for (int index : root.children) {
    const QString& name = document.elements[index].localName;
    if (known.contains(name) || warned.contains(name)) continue;
    warned.insert(name);
    record.warnings.append(QStringLiteral("unsupported:") + name);
  }
  return record;
}

std::optional<ResourceRef> NfoMetadataPlugin::relativeAttachment(const ResourceRef& nfo,
                                                                 const QString& path) {
  // "%" is refused too: sources that take ids as URLs would decode "%2e%2e" into "..".
  if (path.isEmpty() || path.startsWith(u'/') || path.contains(u'\\') || path.contains(u':') ||
      path.contains(u'%'))
    return std::nullopt;
  // Subfolders such as "art/poster.jpg" pass, while an empty segment, as in "a//b.jpg", or a dot
  // segment is refused, so the result stays below the NFO's folder.
  for (const QString& segment : path.split(u'/')) {
    if (segment.isEmpty() || segment == u"." || segment == u"..") return std::nullopt;
  }
  static const QRegularExpression image =
      ecmaRegex(u"\\.(?:jpg|jpeg|png|webp)$", EcmaCase::insensitive);
  if (!image.match(path).hasMatch()) return std::nullopt;
  // For "Shows/A/tvshow.nfo" the last slash is at 7, so the first 8 characters, "Shows/A/", go
  // before the path. An id without a slash has no folder to resolve against and gives none.
  const qsizetype slash = nfo.id.lastIndexOf(u'/');
  if (slash < 0) return std::nullopt;
  return ResourceRef{nfo.instance, nfo.id.left(slash + 1) + path};
}

}  // namespace cdl
