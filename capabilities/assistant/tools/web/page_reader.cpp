#include "capabilities/assistant/tools/web/page_reader.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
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

// What the walks need to know of an element's name.
enum class TagKind : quint8 {
  kInline,  // neither a block nor anything below
  kBlock,
  kBreak,
  kRule,
  kHeading,
  kPre,
  kCode,
  kList,
  kOrderedList,
  kRow,
  kImage,
  kLink,
  kBold,
  kQuote,
  kCellLike,  // li, td, th: their content inline
};

struct TagTraits {
  TagKind kind = TagKind::kInline;
  quint8 level = 0;      // of a heading
  bool removed = false;  // by name
  bool item = false;     // li
  bool cell = false;     // td, th
  bool article = false;
  bool main = false;
  bool meta = false;
  bool title = false;
  bool body = false;
};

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

TagTraits traitsOfName(const QString& name) {
  TagTraits traits;
  traits.removed = removedNames().contains(name);
  traits.item = name == QLatin1String("li");
  traits.cell = name == QLatin1String("td") || name == QLatin1String("th");
  traits.article = name == QLatin1String("article");
  traits.main = name == QLatin1String("main");
  traits.meta = name == QLatin1String("meta");
  traits.title = name == QLatin1String("title");
  traits.body = name == QLatin1String("body");
  if (name == QLatin1String("br")) {
    traits.kind = TagKind::kBreak;
  } else if (name == QLatin1String("hr")) {
    traits.kind = TagKind::kRule;
  } else if (name.size() == 2 && name[0] == QLatin1Char('h') && name[1] >= QLatin1Char('1') &&
             name[1] <= QLatin1Char('6')) {
    traits.kind = TagKind::kHeading;
    traits.level = quint8(name[1].digitValue());
  } else if (name == QLatin1String("pre")) {
    traits.kind = TagKind::kPre;
  } else if (name == QLatin1String("code")) {
    traits.kind = TagKind::kCode;
  } else if (name == QLatin1String("ul")) {
    traits.kind = TagKind::kList;
  } else if (name == QLatin1String("ol")) {
    traits.kind = TagKind::kOrderedList;
  } else if (name == QLatin1String("tr")) {
    traits.kind = TagKind::kRow;
  } else if (name == QLatin1String("img")) {
    traits.kind = TagKind::kImage;
  } else if (name == QLatin1String("a")) {
    traits.kind = TagKind::kLink;
  } else if (name == QLatin1String("strong") || name == QLatin1String("b")) {
    traits.kind = TagKind::kBold;
  } else if (name == QLatin1String("blockquote")) {
    traits.kind = TagKind::kQuote;
  } else if (traits.item || traits.cell) {
    traits.kind = TagKind::kCellLike;
  } else if (blockNames().contains(name)) {
    traits.kind = TagKind::kBlock;
  }
  return traits;
}

// Worked out once per known tag, so the walks compare no names; a tag gumbo does not know is
// looked at by its name.
TagTraits traitsOf(const GumboNode* node) {
  static const std::vector<TagTraits> known = [] {
    std::vector<TagTraits> table;
    for (const QString& name : knownTagNames()) table.push_back(traitsOfName(name));
    return table;
  }();
  const GumboTag tag = node->v.element.tag;
  if (tag >= 0 && tag < GUMBO_TAG_UNKNOWN) return known[tag];
  return traitsOfName(elementName(node));
}

bool attributeIs(const GumboNode* node, const char* name, const char* value) {
  const char* found = htmlAttribute(node, name);
  return found && std::strcmp(found, value) == 0;
}

bool removedElement(const GumboNode* node) {
  if (!isElementNode(node)) return false;
  if (traitsOf(node).removed) return true;
  if (htmlAttribute(node, "hidden")) return true;
  if (attributeIs(node, "aria-hidden", "true")) return true;
  const char* role = htmlAttribute(node, "role");
  return role && (std::strcmp(role, "navigation") == 0 || std::strcmp(role, "banner") == 0 ||
                  std::strcmp(role, "contentinfo") == 0 || std::strcmp(role, "dialog") == 0);
}

// Where one parse's tree lives. gumbo makes a small block for every node, text and attribute,
// and malloc and free of those were about half of a page's read: small blocks are carved from
// large ones here, a freed one kept for the next of its size, and all given back at once with the
// tree. Blocks of a page or more get their own allocation.
class GumboArena {
 public:
  GumboArena() = default;
  GumboArena(const GumboArena&) = delete;
  GumboArena& operator=(const GumboArena&) = delete;
  ~GumboArena() {
    while (large_) {
      Large* next = large_->next;
      std::free(large_);
      large_ = next;
    }
    // A few chunks stay for the next page: fresh ones are faulted in page by page, which costs
    // more than the parse's allocations.
    std::lock_guard hold(spareLock());
    std::vector<void*>& spare = spareChunks();
    for (void* chunk : chunks_) {
      if (spare.size() < kSpareChunks) {
        spare.push_back(chunk);
      } else {
        std::free(chunk);
      }
    }
  }

  static void* allocate(void* self, size_t size) {
    return static_cast<GumboArena*>(self)->take(size);
  }
  static void release(void* self, void* pointer) {
    if (pointer) static_cast<GumboArena*>(self)->give(pointer);
  }

 private:
  static constexpr size_t kChunkBytes = 1 << 20;
  static constexpr size_t kSpareChunks = 16;
  // Chunks kept between pages, for whichever thread reads the next one (a bounded few for the
  // whole program).
  static std::mutex& spareLock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<void*>& spareChunks() {
    static std::vector<void*> chunks;
    return chunks;
  }
  static constexpr size_t kLargeBytes = 4096;
  static constexpr size_t kSmallHead = 16;  // keeps the block 16-aligned; its last word: kSmall
  static constexpr std::uint64_t kSmall = 0x5a11, kLargeMark = 0x1a49e;
  struct Large {
    Large* previous;
    Large* next;
    std::uint64_t unused;
    std::uint64_t mark;  // right before the block, where a small one has kSmall
  };
  static_assert(sizeof(Large) == 32);

  void* take(size_t size) {
    if (size >= kLargeBytes) {
      auto* block = static_cast<Large*>(std::malloc(sizeof(Large) + size));
      if (!block) return nullptr;  // as gumbo's own malloc would
      block->previous = nullptr;
      block->next = large_;
      block->mark = kLargeMark;
      if (large_) large_->previous = block;
      large_ = block;
      return block + 1;
    }
    const size_t units = std::max<size_t>(1, (size + 15) / 16);
    if (void* reused = free_[units]) {
      free_[units] = *static_cast<void**>(reused);
      return reused;
    }
    const size_t need = kSmallHead + units * 16;
    if (size_t(end_ - next_) < need) {
      char* chunk = nullptr;
      {
        std::lock_guard hold(spareLock());
        std::vector<void*>& spare = spareChunks();
        if (!spare.empty()) {
          chunk = static_cast<char*>(spare.back());
          spare.pop_back();
        }
      }
      if (!chunk) chunk = static_cast<char*>(std::malloc(kChunkBytes));
      if (!chunk) return nullptr;
      chunks_.push_back(chunk);
      next_ = chunk;
      end_ = next_ + kChunkBytes;
    }
    char* block = next_;
    next_ += need;
    reinterpret_cast<std::uint64_t*>(block + kSmallHead)[-1] =
        (std::uint64_t(units) << 32) | kSmall;
    return block + kSmallHead;
  }

  void give(void* pointer) {
    const std::uint64_t mark = static_cast<std::uint64_t*>(pointer)[-1];
    if ((mark & 0xffffffffu) == kSmall) {
      // Kept for the next block of its size.
      const size_t units = size_t(mark >> 32);
      *static_cast<void**>(pointer) = free_[units];
      free_[units] = pointer;
      return;
    }
    if (mark != kLargeMark) return;
    Large* block = static_cast<Large*>(pointer) - 1;
    if (block->previous)
      block->previous->next = block->next;
    else
      large_ = block->next;
    if (block->next) block->next->previous = block->previous;
    std::free(block);
  }

  std::vector<void*> chunks_;
  std::array<void*, kLargeBytes / 16 + 1> free_{};  // freed small blocks by size, in 16 bytes
  char* next_ = nullptr;
  char* end_ = nullptr;
  Large* large_ = nullptr;
};

// The parsed tree with the removed elements left out of every walk (gumbo has no public way to
// detach a node). The markup is bounded first (html_bounds.h), which keeps the tree shallow.
class PageTree {
 public:
  explicit PageTree(const QByteArray& html) : html_(HtmlBounds::apply(html, runs_)) {
    GumboOptions parsing = options();
    parsing.allocator = &GumboArena::allocate;
    parsing.deallocator = &GumboArena::release;
    parsing.userdata = &arena_;
    output_ = gumbo_parse_with_options(&parsing, html_.constData(), size_t(html_.size()));
    if (!runs_.empty()) restoreText();
  }
  // The whole tree goes with its arena: no walk of it to free each node.
  ~PageTree() = default;
  PageTree(const PageTree&) = delete;
  PageTree& operator=(const PageTree&) = delete;

  const GumboNode* document() const { return output_->document; }
  const GumboNode* root() const { return output_->root; }
  // The mark is a bit of the node's parse flags that gumbo leaves unused: the tree is ours, and
  // a set of nodes looked up in every walk cost more than the walks.
  bool removed(const GumboNode* node) const { return (node->parse_flags & kRemovedFlag) != 0; }
  void markRemoved(const GumboNode* node) {
    auto* mutableNode = const_cast<GumboNode*>(node);
    mutableNode->parse_flags = GumboParseFlags(mutableNode->parse_flags | kRemovedFlag);
  }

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

  // Whether text(node).trimmed() has at least `wanted` characters, reading no further than
  // needed.
  bool trimmedTextAtLeast(const GumboNode* node, qsizetype wanted) const {
    qsizetype position = 0;
    qsizetype first = -1;
    std::vector<const GumboNode*> pending{node};
    while (!pending.empty()) {
      const GumboNode* next = pending.back();
      pending.pop_back();
      if (isTextNode(next)) {
        const QString piece = QString::fromUtf8(next->v.text.text);
        for (qsizetype i = 0; i < piece.size(); ++i) {
          if (piece[i].isSpace()) continue;
          if (first < 0) first = position + i;
          if (position + i - first + 1 >= wanted) return true;
        }
        position += piece.size();
        continue;
      }
      if ((!isElementNode(next) && next->type != GUMBO_NODE_DOCUMENT) || removed(next)) continue;
      const GumboVector& children = childrenOf(next);
      for (unsigned i = children.length; i-- > 0;)
        pending.push_back(static_cast<const GumboNode*>(children.data[i]));
    }
    return false;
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

  static constexpr unsigned kRemovedFlag = 1u << 30;

  // Every text node gets its text back from the stand-ins it was parsed with, before any walk
  // reads it; the restored text lives in the arena with the rest of the tree.
  void restoreText() {
    QByteArray restored;
    std::vector<GumboNode*> pending{output_->document};
    while (!pending.empty()) {
      GumboNode* node = pending.back();
      pending.pop_back();
      if (isTextNode(node)) {
        if (!HtmlTextRuns::mayHoldStandIns(node->v.text.text)) continue;
        runs_.restore(node->v.text.text, restored);
        auto* text = static_cast<char*>(GumboArena::allocate(&arena_, size_t(restored.size()) + 1));
        if (!text) throw std::bad_alloc();
        std::memcpy(text, restored.constData(), size_t(restored.size()) + 1);
        node->v.text.text = text;
        continue;
      }
      if (!isElementNode(node) && node->type != GUMBO_NODE_DOCUMENT) continue;
      const GumboVector& children = childrenOf(node);
      for (unsigned i = 0; i < children.length; ++i)
        pending.push_back(static_cast<GumboNode*>(children.data[i]));
    }
  }

  HtmlTextRuns runs_;
  QByteArray html_;
  GumboArena arena_;
  GumboOutput* output_ = nullptr;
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
void appendCollapsed(QString& out, QStringView text, bool blanksOnly = false) {
  // Written in place: resize grows the string's room geometrically, and the text never gets
  // longer.
  const qsizetype start = out.size();
  out.resize(start + text.size());
  QChar* const begin = out.data() + start;
  QChar* write = begin;
  bool inRun = false;
  for (const QChar c : text) {
    const bool blank = blanksOnly ? (c == QLatin1Char(' ') || c == QLatin1Char('\t')) : c.isSpace();
    if (blank) {
      if (!inRun) *write++ = QLatin1Char(' ');
      inRun = true;
    } else {
      *write++ = c;
      inRun = false;
    }
  }
  out.resize(start + (write - begin));
}

QString collapsed(QStringView text, bool blanksOnly = false) {
  QString out;
  appendCollapsed(out, text, blanksOnly);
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
    // Trimming first gives what collapsing first would: a run of blanks at either end is
    // trimmed whole.
    const QStringView done = QStringView(line_).trimmed();
    // A list item's indentation is kept apart, so collapsing blanks cannot eat it.
    const QString indent = std::exchange(indent_, QString());
    if (!done.isEmpty()) {
      output_ += indent;
      appendCollapsed(output_, done, true);
      output_ += QLatin1Char('\n');
    }
    line_.clear();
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
      if (!isElementNode(child) || tree_.removed(child) || !traitsOf(child).item) continue;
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
      if (!traitsOf(child).cell) continue;
      const QString cell = collapsed(tree_.text(child)).trimmed();
      any = any || !cell.isEmpty();
      cells.append(cell);
    }
    if (any)
      output_ += QStringLiteral("| ") + cells.join(QStringLiteral(" | ")) + QStringLiteral(" |\n");
  }

  void convert(const GumboNode* node) {
    if (isTextNode(node)) {
      appendCollapsed(line_, QString::fromUtf8(node->v.text.text));
      return;
    }
    if (!isElementNode(node) || tree_.removed(node)) return;
    const TagTraits traits = traitsOf(node);
    switch (traits.kind) {
      case TagKind::kBreak:
        flush();
        break;
      case TagKind::kRule:
        gap();
        break;
      case TagKind::kHeading:
        gap();
        line_ += QString(traits.level, QLatin1Char('#')) + QLatin1Char(' ');
        block(node);
        gap();
        break;
      case TagKind::kPre: {
        gap();
        QString text = tree_.text(node);
        while (!text.isEmpty() && text.back().isSpace()) text.chop(1);
        if (!text.isEmpty()) output_ += QStringLiteral("```\n") + text + QStringLiteral("\n```\n");
        gap();
        break;
      }
      case TagKind::kCode: {
        const QString text = tree_.text(node);
        if (text.contains(QLatin1Char('\n'))) {
          line_ += text;
        } else {
          line_ += QLatin1Char('`');
          line_ += text;
          line_ += QLatin1Char('`');
        }
        break;
      }
      case TagKind::kList:
      case TagKind::kOrderedList:
        list(node, traits.kind == TagKind::kOrderedList);
        break;
      case TagKind::kRow:
        row(node);
        break;
      case TagKind::kImage: {
        const QString alt = attributeText(node, "alt").trimmed();
        if (!alt.isEmpty()) line_ += QStringLiteral("[image: ") + alt + QLatin1Char(']');
        break;
      }
      case TagKind::kLink: {
        const qsizetype start = line_.size();
        const quint64 flushes = flushes_;
        block(node);
        if (flushes_ != flushes) return;  // a block inside the link ended the line: plain text
        const QString text = QStringView(line_).mid(start).trimmed().toString();
        if (text.isEmpty()) return;
        const std::optional<QString> target = resolve(attributeText(node, "href"));
        if (target) {
          line_.truncate(start);
          line_ += QLatin1Char('[') + text + QStringLiteral("](") + *target + QLatin1Char(')');
        }
        break;
      }
      case TagKind::kBold:
        line_ += QStringLiteral("**");
        block(node);
        line_ += QStringLiteral("**");
        break;
      case TagKind::kQuote:
        gap();
        line_ += QStringLiteral("> ");
        block(node);
        gap();
        break;
      case TagKind::kCellLike:
      case TagKind::kInline:
        block(node);
        break;
      case TagKind::kBlock:
        if (listDepth_ == 0) {
          gap();
          block(node);
          gap();
        } else {
          flush();
          block(node);
          flush();
        }
        break;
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
    const TagTraits traits = traitsOf(node);
    if (!ogTitle && traits.meta && attributeIs(node, "property", "og:title") &&
        htmlAttribute(node, "content"))
      ogTitle = node;
    if (!titleElement && traits.title) titleElement = node;
    if (!body && traits.body) body = node;
    if (removedElement(node)) tree.markRemoved(node);
    return true;
  });
  if (ogTitle)
    page.title = clean(attributeText(ogTitle, "content"));
  else if (titleElement)
    page.title = clean(tree.text(titleElement));
  if (!body || tree.removed(body)) return page;

  const std::array<bool (*)(const GumboNode*), 4> selectors{
      [](const GumboNode* n) { return traitsOf(n).article; },
      [](const GumboNode* n) { return traitsOf(n).main; },
      [](const GumboNode* n) { return attributeIs(n, "role", "main"); },
      [](const GumboNode* n) { return attributeIs(n, "id", "content"); }};
  const GumboNode* root = body;
  for (const GumboNode* best : longestMatches(tree, selectors)) {
    if (best && tree.trimmedTextAtLeast(best, 200)) {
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
