#include "capabilities/assistant/tools/web/page_reader.h"

#include <QRegularExpression>
#include <QSet>
#include <array>
#include <memory>
#include <vector>

#include "capabilities/assistant/tools/web/gumbo_library.h"
#include "capabilities/assistant/tools/web/html_bounds.h"
#include "core/async/pool_call.h"

namespace cdl::assistant {

namespace {

// The lower-case names of gumbo's known tags, made once.
const std::vector<QString>& knownTagNames() {
  static const std::vector<QString> names = [] {
    std::vector<QString> list;
    for (int tag = 0; tag < GUMBO_TAG_UNKNOWN; ++tag)
      list.push_back(QString::fromLatin1(gumbo_normalized_tagname(GumboTag(tag))));
    return list;
  }();
  return names;
}

QString elementName(const GumboNode* node) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return {};
  const GumboElement& element = node->v.element;
  if (element.tag >= 0 && element.tag < GUMBO_TAG_UNKNOWN) return knownTagNames()[element.tag];
  GumboStringPiece original = element.original_tag;
  gumbo_tag_from_original_text(&original);
  return QString::fromUtf8(original.data, qsizetype(original.length)).toLower();
}

bool isElementNode(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

bool isTextNode(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

const char* htmlAttribute(const GumboNode* node, const char* name) {
  if (!isElementNode(node)) return nullptr;
  const GumboAttribute* found = gumbo_get_attribute(&node->v.element.attributes, name);
  return found ? found->value : nullptr;
}

QString attributeText(const GumboNode* node, const char* name) {
  const char* value = htmlAttribute(node, name);
  return value ? QString::fromUtf8(value) : QString();
}

const GumboVector& childrenOf(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

const QSet<QString>& removedNames() {
  static const QSet<QString> names{
      "script", "style",  "noscript", "template", "svg",    "canvas", "iframe",
      "object", "embed",  "form",     "button",   "input",  "select", "textarea",
      "nav",    "header", "footer",   "aside",    "dialog"};
  return names;
}

const QSet<QString>& blockNames() {
  static const QSet<QString> names{
      "address", "article", "blockquote", "dd",   "details", "div",   "dl",    "dt",
      "figcaption", "figure", "h1",       "h2",   "h3",      "h4",    "h5",    "h6",
      "hr",      "li",      "main",       "ol",   "p",       "pre",   "section", "summary",
      "table",   "tbody",   "td",         "tfoot", "th",     "thead", "tr",    "ul",
      "body"};
  return names;
}

bool removedElement(const GumboNode* node) {
  if (!isElementNode(node)) return false;
  if (removedNames().contains(elementName(node))) return true;
  if (htmlAttribute(node, "hidden")) return true;
  if (attributeText(node, "aria-hidden") == QLatin1String("true")) return true;
  const QString role = attributeText(node, "role");
  return role == QLatin1String("navigation") || role == QLatin1String("banner") ||
         role == QLatin1String("contentinfo") || role == QLatin1String("dialog");
}

// The parsed tree with the removed elements left out of every walk (gumbo has no public way to
// detach a node). The markup is bounded first (html_bounds.h), which keeps the tree shallow.
class PageTree {
 public:
  explicit PageTree(const QByteArray& html)
      : html_(HtmlBounds::apply(html)),
        output_(gumbo_parse_with_options(&options(), html_.constData(), size_t(html_.size()))) {}
  ~PageTree() { gumbo_destroy_output(&options(), output_); }
  PageTree(const PageTree&) = delete;
  PageTree& operator=(const PageTree&) = delete;

  const GumboNode* document() const { return output_->document; }
  const GumboNode* root() const { return output_->root; }
  bool removed(const GumboNode* node) const { return removed_.contains(node); }
  void markRemoved(const GumboNode* node) { removed_.insert(node); }

  // Concatenated descendant text, removed elements left out.
  QString text(const GumboNode* node) const {
    QByteArray out;
    std::vector<const GumboNode*> pending{node};
    while (!pending.empty()) {
      const GumboNode* next = pending.back();
      pending.pop_back();
      if (isTextNode(next)) {
        out.append(next->v.text.text);
        continue;
      }
      if ((!isElementNode(next) && next->type != GUMBO_NODE_DOCUMENT) || removed(next)) continue;
      const GumboVector& children = childrenOf(next);
      for (unsigned i = children.length; i-- > 0;)
        pending.push_back(static_cast<const GumboNode*>(children.data[i]));
    }
    return QString::fromUtf8(out);
  }

 private:
  // Parse errors are not read; recording them copies the open elements each time.
  static const GumboOptions& options() {
    static const GumboOptions quiet = [] {
      GumboOptions o = gumboDefaultOptions();
      o.max_errors = 0;
      return o;
    }();
    return quiet;
  }

  QByteArray html_;
  GumboOutput* output_;
  QSet<const GumboNode*> removed_;
};

// Every element in document order, removed ones and their subtrees skipped when asked.
template <typename F>
void forEachElement(const PageTree& tree, const GumboNode* start, bool skipRemoved, F&& visit) {
  std::vector<const GumboNode*> pending{start};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (isElementNode(node)) {
      if (skipRemoved && tree.removed(node)) continue;
      if (!visit(node)) continue;
    } else if (node->type != GUMBO_NODE_DOCUMENT) {
      continue;
    }
    const GumboVector& children = childrenOf(node);
    for (unsigned i = children.length; i-- > 0;)
      pending.push_back(static_cast<const GumboNode*>(children.data[i]));
  }
}

// The length QString gives the UTF-8 text gumbo hands out.
qsizetype utf16Length(const char* text) {
  qsizetype length = 0;
  for (const auto* c = reinterpret_cast<const unsigned char*>(text); *c; ++c)
    length += ((*c & 0xC0) != 0x80) + (*c >= 0xF0);
  return length;
}

// Of each selector's matches, the one with the longest text (the first on a tie), from one walk
// that sums the text lengths bottom up; removed elements are left out.
template <size_t N>
std::array<const GumboNode*, N> longestMatches(
    const PageTree& tree, const std::array<bool (*)(const GumboNode*), N>& selectors) {
  struct Open {
    const GumboNode* node;
    qsizetype order;  // in document order
    unsigned next;
    qsizetype length;
  };
  std::array<const GumboNode*, N> best{};
  std::array<qsizetype, N> bestLength;
  std::array<qsizetype, N> bestOrder{};
  bestLength.fill(-1);
  qsizetype order = 0;
  std::vector<Open> open{{tree.document(), order, 0, 0}};
  while (!open.empty()) {
    Open& top = open.back();
    const GumboVector& children = childrenOf(top.node);
    if (top.next < children.length) {
      const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
      if (isTextNode(child))
        top.length += utf16Length(child->v.text.text);
      else if (isElementNode(child) && !tree.removed(child))
        open.push_back({child, ++order, 0, 0});
      continue;
    }
    const Open done = top;
    open.pop_back();
    if (!open.empty()) open.back().length += done.length;
    if (!isElementNode(done.node)) continue;
    for (size_t k = 0; k < N; ++k)
      if (selectors[k](done.node) &&
          (done.length > bestLength[k] ||
           (done.length == bestLength[k] && done.order < bestOrder[k]))) {
        best[k] = done.node;
        bestLength[k] = done.length;
        bestOrder[k] = done.order;
      }
  }
  return best;
}

// Every run of white space (or, with `blanksOnly`, of spaces and tabs) becomes one space.
QString collapsed(QStringView text, bool blanksOnly = false) {
  QString out;
  out.reserve(text.size());
  bool inRun = false;
  for (const QChar c : text) {
    const bool blank = blanksOnly ? (c == QLatin1Char(' ') || c == QLatin1Char('\t')) : c.isSpace();
    if (blank) {
      if (!inRun) out += QLatin1Char(' ');
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

constexpr int kPageWriterDepth = 2 * HtmlBounds::kMaxNesting;
constexpr int kPageListIndents = 9;

class MarkdownWriter {
 public:
  MarkdownWriter(const PageTree& tree, QUrl base) : tree_(tree), base_(std::move(base)) {}

  void block(const GumboNode* node) {
    // The bounded markup keeps real trees well above this; deeper nodes are left out.
    if (depth_ >= kPageWriterDepth) return;
    ++depth_;
    const GumboVector& children = childrenOf(node);
    for (unsigned i = 0; i < children.length; ++i)
      convert(static_cast<const GumboNode*>(children.data[i]));
    --depth_;
  }

  QString result() {
    flush();
    static const QRegularExpression emptyBold(QStringLiteral("\\*\\*\\s*\\*\\*"));
    static const QRegularExpression manyBreaks(QStringLiteral("\n{3,}"));
    output_.replace(emptyBold, QString());
    output_.replace(manyBreaks, QStringLiteral("\n\n"));
    return output_.trimmed();
  }

 private:
  void flush() {
    ++flushes_;
    QString done = collapsed(line_, true).trimmed();
    line_.clear();
    // A list item's indentation is kept apart, so collapsing blanks cannot eat it.
    const QString indent = std::exchange(indent_, QString());
    if (done.isEmpty()) return;
    output_ += indent;
    output_ += done;
    output_ += QLatin1Char('\n');
  }

  void gap() {
    flush();
    if (!output_.isEmpty() && !output_.endsWith(QLatin1String("\n\n")))
      output_ += QLatin1Char('\n');
  }

  std::optional<QString> resolve(const QString& href) const {
    const QString trimmed = href.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) return std::nullopt;
    const QUrl parsed(trimmed, QUrl::StrictMode);
    if (!parsed.isValid()) return std::nullopt;
    const QUrl target = base_.resolved(parsed);
    const QString scheme = target.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return target.toString(QUrl::FullyEncoded);
  }

  void list(const GumboNode* node, bool ordered) {
    flush();
    ++listDepth_;
    int number = 0;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (!isElementNode(child) || tree_.removed(child) ||
          elementName(child) != QLatin1String("li"))
        continue;
      flush();
      // Deeper lists keep the indentation of the tenth, so the text cannot grow a line's worth
      // of spaces per item.
      indent_ = QString(2 * std::min(listDepth_ - 1, kPageListIndents), QLatin1Char(' '));
      line_ += ordered ? QString::number(++number) + QLatin1Char('.') : QStringLiteral("-");
      line_ += QLatin1Char(' ');
      block(child);
      flush();
    }
    --listDepth_;
    if (listDepth_ == 0) gap();
  }

  void row(const GumboNode* node) {
    flush();
    QStringList cells;
    bool any = false;
    const GumboVector& children = node->v.element.children;
    for (unsigned i = 0; i < children.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(children.data[i]);
      if (!isElementNode(child) || tree_.removed(child)) continue;
      const QString name = elementName(child);
      if (name != QLatin1String("td") && name != QLatin1String("th")) continue;
      const QString cell = collapsed(tree_.text(child)).trimmed();
      any = any || !cell.isEmpty();
      cells.append(cell);
    }
    if (any)
      output_ += QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
  }

  void convert(const GumboNode* node) {
    if (isTextNode(node)) {
      line_ += collapsed(QString::fromUtf8(node->v.text.text));
      return;
    }
    if (!isElementNode(node) || tree_.removed(node)) return;
    const QString name = elementName(node);
    if (name == QLatin1String("br")) {
      flush();
    } else if (name == QLatin1String("hr")) {
      gap();
    } else if (name.size() == 2 && name[0] == QLatin1Char('h') && name[1] >= QLatin1Char('1') &&
               name[1] <= QLatin1Char('6')) {
      gap();
      line_ += QString(name[1].digitValue(), QLatin1Char('#')) + QLatin1Char(' ');
      block(node);
      gap();
    } else if (name == QLatin1String("pre")) {
      gap();
      QString text = tree_.text(node);
      while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
      if (!text.isEmpty()) output_ += QStringLiteral("```\n") + text + QStringLiteral("\n```\n");
      gap();
    } else if (name == QLatin1String("code")) {
      const QString text = tree_.text(node);
      line_ += text.contains(QLatin1Char('\n')) ? text : QLatin1Char('`') + text + QLatin1Char('`');
    } else if (name == QLatin1String("ul") || name == QLatin1String("ol")) {
      list(node, name == QLatin1String("ol"));
    } else if (name == QLatin1String("tr")) {
      row(node);
    } else if (name == QLatin1String("img")) {
      const QString alt = attributeText(node, "alt").trimmed();
      if (!alt.isEmpty()) line_ += QStringLiteral("[image: ") + alt + QLatin1Char(']');
    } else if (name == QLatin1String("a")) {
      const qsizetype start = line_.size();
      const quint64 flushes = flushes_;
      block(node);
      if (flushes_ != flushes) return;  // a block inside the link ended the line: plain text
      const QString text = line_.mid(start).trimmed();
      const std::optional<QString> target = resolve(attributeText(node, "href"));
      if (!text.isEmpty() && target) {
        line_.truncate(start);
        line_ += QLatin1Char('[') + text + QStringLiteral("](") + *target + QLatin1Char(')');
      }
    } else if (name == QLatin1String("strong") || name == QLatin1String("b")) {
      line_ += QStringLiteral("**");
      block(node);
      line_ += QStringLiteral("**");
    } else if (name == QLatin1String("blockquote")) {
      gap();
      line_ += QStringLiteral("> ");
      block(node);
      gap();
    } else if (name == QLatin1String("li") || name == QLatin1String("td") ||
               name == QLatin1String("th") || !blockNames().contains(name)) {
      block(node);
    } else if (listDepth_ == 0) {
      gap();
      block(node);
      gap();
    } else {
      flush();
      block(node);
      flush();
    }
  }

  const PageTree& tree_;
  QUrl base_;
  QString output_;
  QString line_;
  QString indent_;
  int listDepth_ = 0;
  int depth_ = 0;
  quint64 flushes_ = 0;
};

WebPage extractPage(QString html, QUrl pageUrl) { return PageReader::extract(html, pageUrl); }

}  // namespace

QString PageReader::clean(const QString& text) { return collapsed(text).trimmed(); }

WebPage PageReader::extract(const QString& html, const QUrl& pageUrl) {
  if (!gumboLibraryLoaded()) throw WebException(QStringLiteral("htmlParserUnavailable"));
  PageTree tree(html.toUtf8());
  WebPage page;
  page.url = pageUrl;

  const GumboNode* ogTitle = nullptr;
  const GumboNode* titleElement = nullptr;
  const GumboNode* body = nullptr;
  forEachElement(tree, tree.document(), false, [&](const GumboNode* node) {
    const QString name = elementName(node);
    if (!ogTitle && name == QLatin1String("meta") &&
        attributeText(node, "property") == QLatin1String("og:title") &&
        htmlAttribute(node, "content"))
      ogTitle = node;
    if (!titleElement && name == QLatin1String("title")) titleElement = node;
    if (!body && name == QLatin1String("body")) body = node;
    if (removedElement(node)) tree.markRemoved(node);
    return true;
  });
  if (ogTitle)
    page.title = clean(attributeText(ogTitle, "content"));
  else if (titleElement)
    page.title = clean(tree.text(titleElement));
  if (!body || tree.removed(body)) return page;

  const std::array<bool (*)(const GumboNode*), 4> selectors{
      [](const GumboNode* n) { return elementName(n) == QLatin1String("article"); },
      [](const GumboNode* n) { return elementName(n) == QLatin1String("main"); },
      [](const GumboNode* n) { return attributeText(n, "role") == QLatin1String("main"); },
      [](const GumboNode* n) { return attributeText(n, "id") == QLatin1String("content"); }};
  const GumboNode* root = body;
  for (const GumboNode* best : longestMatches(tree, selectors)) {
    if (best && tree.text(best).trimmed().size() >= 200) {
      root = best;
      break;
    }
  }
  MarkdownWriter writer(tree, pageUrl);
  writer.block(root);
  page.text = writer.result();
  return page;
}

QCoro::Task<WebPage> PageReader::read(QUrl url, std::function<bool()> active) const {
  QCoro::Task<WebResponse> fetching = http_.request(std::move(url), std::move(active));
  WebResponse response = co_await std::move(fetching);
  if (response.status >= 400)
    throw WebException(QStringLiteral("http") + QString::number(response.status));
  QString type = QStringLiteral("text/html");
  if (response.contentType)
    type = response.contentType->section(QLatin1Char(';'), 0, 0).trimmed().toLower();
  if (type == QLatin1String("text/plain") || type == QLatin1String("text/markdown")) {
    WebPage page{response.url, QString(), response.body.trimmed()};
    co_return page;
  }
  if (type != QLatin1String("text/html") && type != QLatin1String("application/xhtml+xml"))
    throw WebException(QStringLiteral("unsupportedContent"));
  QCoro::Task<WebPage> converting = extractInBackground(std::move(response.body), response.url);
  WebPage page = co_await std::move(converting);
  co_return page;
}

QCoro::Task<WebPage> PageReader::extractInBackground(QString html, QUrl pageUrl) {
  auto job = [html = std::move(html), pageUrl = std::move(pageUrl)] {
    return extractPage(html, pageUrl);
  };
  QCoro::Task<WebPage> converting = runOnPool(std::move(job));
  WebPage page = co_await std::move(converting);
  co_return page;
}

}  // namespace cdl::assistant
