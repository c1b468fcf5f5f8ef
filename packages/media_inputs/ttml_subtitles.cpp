/*
 * Turns TTML text into WebVTT in three steps: the XML is read into a small tree, the tree is
 * walked to collect cues with absolute times, and the cues are sorted, escaped and printed. The
 * rates on the root element have to be read before the walk, because frame and tick times depend
 * on them. Input that cannot be converted ends in a MediaFormatError, while single paragraphs
 * without text or a usable time span are dropped quietly.
 */
#include "packages/media_inputs/ttml_subtitles.h"

#include <QRegularExpression>
#include <QXmlStreamReader>
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "packages/playback/media_input_error.h"

namespace cdl::media {

using playback::MediaFormatError;

namespace {

// Either a text node, which uses only text, or an element, which uses name, attributes and
// children. A parent owns its children.
struct Node {
  bool isText = false;
  QString text;
  QString name;  // local name
  std::vector<std::pair<QString, QString>> attributes;
  std::vector<std::unique_ptr<Node>> children;

  // The pointer leads into this node and is valid only as long as the node is. If two prefixes
  // share a local name, the first attribute in the list wins.
  const QString* attribute(const QString& local) const {
    for (const auto& [key, value] : attributes) {
      if (key == local) return &value;
    }
    return nullptr;
  }
};

QString localName(QStringView qualified) {
  const qsizetype colon = qualified.lastIndexOf(':');
  return (colon >= 0 ? qualified.mid(colon + 1) : qualified).toString();
}

std::unique_ptr<Node> parse(const QString& text) {
  QXmlStreamReader xml(text);
  xml.setNamespaceProcessing(false);  // match by local name whatever the prefixes
  std::unique_ptr<Node> root;
  std::vector<Node*> stack;
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      auto node = std::make_unique<Node>();
      node->name = localName(xml.qualifiedName());
      for (const auto& a : xml.attributes())
        node->attributes.emplace_back(localName(a.qualifiedName()), a.value().toString());
      // The stack holds plain pointers to the open elements. They stay valid after the move below,
      // since moving a unique_ptr does not move the node.
      Node* raw = node.get();
      if (stack.empty()) {
        root = std::move(node);
      } else {
        stack.back()->children.push_back(std::move(node));
      }
      stack.push_back(raw);
    } else if (token == QXmlStreamReader::EndElement) {
      // The stack cannot be empty here, as the reader reports an unmatched end tag as an error and
      // not as an EndElement.
      stack.pop_back();
    } else if (token == QXmlStreamReader::Characters && !stack.empty()) {
      auto node = std::make_unique<Node>();
      node->isText = true;
      node->text = xml.text().toString();
      stack.back()->children.push_back(std::move(node));
    }
  }
  // atEnd() also becomes true on an error, so the loop may leave half a tree. It must be checked
  // before root is used.
  if (xml.hasError())
    throw MediaFormatError(QStringLiteral("Invalid TTML document: ") + xml.errorString());
  if (!root) throw MediaFormatError(QStringLiteral("Expected a TTML tt document"));
  return root;
}

double number(const QString& text, const char* message) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  if (!ok) throw MediaFormatError(QString::fromLatin1(message));
  return v;
}

struct Timing {
  double frameRate = 30;
  double subFrameRate = 1;
  double tickRate = 1;
};

// Returns seconds from either an offset such as "90f", which is 3 at 30 frames per second, or a
// clock time such as "00:00:01:15", which is 1.5 at that rate. A sign is not accepted, so the
// result is never negative.
double parseTime(const QString& expression, const Timing& t) {
  static const QRegularExpression offset(QStringLiteral("^(\\d+(?:\\.\\d+)?)(h|ms|m|s|f|t)$"));
  static const QRegularExpression clock(
      QStringLiteral("^(\\d{2,}):(\\d{2}):(\\d{2})(?:\\.(\\d+)|:(\\d{2})(?:\\.(\\d+))?)?$"));
  const QString e = expression.trimmed();
  if (const auto m = offset.match(e); m.hasMatch()) {
    const double v = m.captured(1).toDouble();
    const QString metric = m.captured(2);
    if (metric == "h") return v * 3600;
    if (metric == "m") return v * 60;
    if (metric == "s") return v;
    if (metric == "ms") return v * 0.001;
    if (metric == "f") return v / t.frameRate;
    return v / t.tickRate;
  }
  if (const auto m = clock.match(e); m.hasMatch()) {
    double v =
        m.captured(1).toDouble() * 3600 + m.captured(2).toDouble() * 60 + m.captured(3).toDouble();
    if (m.capturedLength(4) > 0) v += ("0." + m.captured(4)).toDouble();
    if (m.capturedLength(5) > 0) {
      const double frames = m.captured(5).toDouble();
      const double sub = m.capturedLength(6) > 0 ? m.captured(6).toDouble() : 0;
      // Subframes are a part of one frame: 12.1 with 2 subframes at 25 frames per second is (12 +
      // 0.5) / 25 = 0.5 seconds.
      v += (frames + sub / t.subFrameRate) / t.frameRate;
    }
    return v;
  }
  throw MediaFormatError(QStringLiteral("Invalid TTML time: ") + expression);
}

// Joins the text below a node. Unless space is "preserve", a run of white space becomes one blank,
// so that source line breaks vanish and only br makes a new line. Children inherit the setting
// until an element states its own.
QString nodeText(const Node& node, bool preserve) {
  if (node.isText) {
    if (preserve) return node.text;
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    QString t = node.text;
    return t.replace(spaces, QStringLiteral(" "));
  }
  if (node.name == "br") return QStringLiteral("\n");
  if (const QString* space = node.attribute(QStringLiteral("space")))
    preserve = *space == "preserve";
  QString out;
  for (const auto& child : node.children) out += nodeText(*child, preserve);
  return out;
}

bool hasTimedDescendant(const Node& node) {
  for (const auto& child : node.children) {
    if (child->isText) continue;
    if (child->attribute("begin") || child->attribute("end") || child->attribute("dur"))
      return true;
    if (hasTimedDescendant(*child)) return true;
  }
  return false;
}

struct Cue {
  double start;
  double end;
  QString text;
};

// Times nest: begin and end count from the parent's begin, dur from the element's own, and the
// earliest end wins. In a div from 10s to 20s, a p with begin 2s and dur 15s runs from 12 to
// min(20, 27) = 20.
void visit(const Node& node, double inheritedBegin, double inheritedEnd, const Timing& t,
           std::vector<Cue>& cues) {
  if (const QString* container = node.attribute("timeContainer");
      container && *container == "seq") {
    throw MediaFormatError(QStringLiteral("Sequential TTML time containers are unsupported"));
  }
  const QString* beginText = node.attribute("begin");
  const double begin = inheritedBegin + (beginText ? parseTime(*beginText, t) : 0);
  double end = inheritedEnd;
  if (const QString* e = node.attribute("end"))
    end = std::min(end, inheritedBegin + parseTime(*e, t));
  if (const QString* d = node.attribute("dur")) end = std::min(end, begin + parseTime(*d, t));
  if (node.name != "p") {
    for (const auto& child : node.children) {
      // Other elements, such as head, are not entered, so their text and times never become cues.
      if (!child->isText && (child->name == "body" || child->name == "div" || child->name == "p")) {
        visit(*child, begin, end, t, cues);
      }
    }
    return;
  }
  if (hasTimedDescendant(node))
    throw MediaFormatError(QStringLiteral("Timed TTML spans are unsupported"));
  QStringList lines = nodeText(node, false).split('\n');
  for (QString& line : lines) line = line.trimmed();
  const QString text = lines.join('\n').trimmed();
  // An end still infinite means that neither the paragraph nor an ancestor gave end or dur. WebVTT
  // needs an end time, so there is no cue.
  if (text.isEmpty() || !std::isfinite(end) || end <= begin || begin < 0) return;
  cues.push_back({begin, end, text});
}

// Rounding to whole milliseconds comes first so that carries work: 59.9996 becomes 60000 ms and
// prints as 00:01:00.000, not with 60 in the seconds field.
QString timestamp(double seconds) {
  const long long ms = std::llround(seconds * 1000);
  return QStringLiteral("%1:%2:%3.%4")
      .arg(ms / 3600000, 2, 10, QChar('0'))
      .arg((ms / 60000) % 60, 2, 10, QChar('0'))
      .arg((ms / 1000) % 60, 2, 10, QChar('0'))
      .arg(ms % 1000, 3, 10, QChar('0'));
}

}  // namespace

QString ttmlToWebVtt(const QString& ttml) {
  const auto root = parse(ttml);
  if (root->name != "tt") throw MediaFormatError(QStringLiteral("Expected a TTML tt document"));
  auto attr = [&](const char* name) { return root->attribute(QString::fromLatin1(name)); };
  const QString* frameRateText = attr("frameRate");
  const double frameRate = frameRateText ? number(*frameRateText, "Invalid TTML frame rate") : 30;
  double multiplier = 1;
  if (const QString* m = attr("frameRateMultiplier")) {
    const QStringList parts =
        m->trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    if (parts.size() != 2) throw MediaFormatError(QStringLiteral("Invalid TTML frame rate"));
    const double a = number(parts[0], "Invalid TTML frame rate");
    const double b = number(parts[1], "Invalid TTML frame rate");
    // Written as a negation so that NaN, for which every comparison is false, is refused along
    // with zero and negatives.
    if (!(b > 0)) throw MediaFormatError(QStringLiteral("Invalid TTML frame rate"));
    // "1000 1001" with a frame rate of 30 gives about 29.97 frames per second.
    multiplier = a / b;
  }
  if (!(frameRate > 0)) throw MediaFormatError(QStringLiteral("Invalid TTML frame rate"));
  Timing t;
  t.frameRate = frameRate * multiplier;
  const QString* sub = attr("subFrameRate");
  t.subFrameRate = sub ? number(*sub, "Invalid TTML time parameters") : 1;
  const QString* tick = attr("tickRate");
  // Without a tickRate, ticks follow subframes if a frame rate was given: at 25 frames and 1
  // subframe, "50t" is 2 seconds. With neither attribute a tick is one second.
  t.tickRate = tick ? number(*tick, "Invalid TTML time parameters")
                    : (frameRateText ? t.frameRate * t.subFrameRate : 1);
  if (!(t.frameRate > 0) || !(t.subFrameRate > 0) || !(t.tickRate > 0)) {
    throw MediaFormatError(QStringLiteral("Invalid TTML time parameters"));
  }
  std::vector<Cue> cues;
  visit(*root, 0, std::numeric_limits<double>::infinity(), t, cues);
  if (cues.empty()) throw MediaFormatError(QStringLiteral("No finite TTML cues"));
  // A stable sort keeps cues with the same start in document order.
  std::stable_sort(cues.begin(), cues.end(),
                   [](const Cue& a, const Cue& b) { return a.start < b.start; });
  QString out = QStringLiteral("WEBVTT\n\n");
  for (const Cue& cue : cues) {
    QString text = cue.text;
    // The ampersand must go first, or the ones put in by the later replacements would be escaped
    // again.
    text.replace('&', QLatin1String("&amp;"))
        .replace('<', QLatin1String("&lt;"))
        .replace('>', QLatin1String("&gt;"));
    out += timestamp(cue.start) + " --> " + timestamp(cue.end) + "\n" + text + "\n\n";
  }
  return out;
}

}  // namespace cdl::media
