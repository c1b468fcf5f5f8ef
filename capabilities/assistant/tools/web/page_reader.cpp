#include "capabilities/assistant/tools/web/page_reader.h"

#include <strings.h>
#include <QSet>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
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

// What the page's survey asks of an element's attributes, from one pass over them; of two of a
// name the first counts, as gumbo_get_attribute finds it.
struct AttributeMarks {
  bool removed = false;  // hidden, aria-hidden="true", a role of navigation, banner and the like
  bool roleMain = false;
  bool idContent = false;
  bool ogTitle = false;  // property="og:title" with a content
};

AttributeMarks attributeMarks(const GumboNode* node) {
  AttributeMarks marks;
  const GumboVector& attributes = node->v.element.attributes;
  unsigned seen = 0;
  const auto first = [&seen](unsigned bit) {
    const bool again = (seen & bit) != 0;
    seen |= bit;
    return !again;
  };
  bool ogProperty = false;
  bool content = false;
  for (unsigned i = 0; i < attributes.length; ++i) {
    const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
    const char* name = attribute->name;
    const char* value = attribute->value;
    const auto is = [name](const char* wanted) { return strcasecmp(name, wanted) == 0; };
    switch (std::strlen(name)) {
      case 2:
        if (is("id") && first(1)) marks.idContent = std::strcmp(value, "content") == 0;
        break;
      case 4:
        if (is("role") && first(2)) {
          marks.roleMain = std::strcmp(value, "main") == 0;
          for (const char* removedRole : {"navigation", "banner", "contentinfo", "dialog"})
            marks.removed = marks.removed || std::strcmp(value, removedRole) == 0;
        }
        break;
      case 6:
        if (is("hidden") && first(4)) marks.removed = true;
        break;
      case 7:
        if (is("content") && first(8)) content = true;
        break;
      case 8:
        if (is("property") && first(16)) ogProperty = std::strcmp(value, "og:title") == 0;
        break;
      case 11:
        if (is("aria-hidden") && first(32) && std::strcmp(value, "true") == 0) marks.removed = true;
        break;
      default:
        break;
    }
  }
  marks.ogTitle = ogProperty && content;
  return marks;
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

  // The common case, a small block from the free list or the chunk, stays apart from the rare
  // ones so that it needs no stack of its own: gumbo asks for a block per node, text and
  // attribute.
  void* take(size_t size) {
    if (size >= kLargeBytes) return takeLarge(size);
    const size_t units = std::max<size_t>(1, (size + 15) / 16);
    if (void* reused = free_[units]) {
      free_[units] = *static_cast<void**>(reused);
      return reused;
    }
    const size_t need = kSmallHead + units * 16;
    if (size_t(end_ - next_) < need && !nextChunk()) return nullptr;
    char* block = next_;
    next_ += need;
    reinterpret_cast<std::uint64_t*>(block + kSmallHead)[-1] =
        (std::uint64_t(units) << 32) | kSmall;
    return block + kSmallHead;
  }

  [[gnu::noinline]] void* takeLarge(size_t size) {
    auto* block = static_cast<Large*>(std::malloc(sizeof(Large) + size));
    if (!block) return nullptr;  // as gumbo's own malloc would
    block->previous = nullptr;
    block->next = large_;
    block->mark = kLargeMark;
    if (large_) large_->previous = block;
    large_ = block;
    return block + 1;
  }

  [[gnu::noinline]] bool nextChunk() {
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
    if (!chunk) return false;
    chunks_.push_back(chunk);
    next_ = chunk;
    end_ = next_ + kChunkBytes;
    return true;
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

  // A text node's text in place of the stand-ins it was parsed with (html_bounds.h); the first
  // walk of the tree calls it on every text node, before any reads one. The text lives in the
  // arena with the rest of the tree.
  void restoreText(const GumboNode* node) {
    if (runs_.empty() || !HtmlTextRuns::mayHoldStandIns(node->v.text.text)) return;
    const char* parsed = node->v.text.text;
    auto* text =
        static_cast<char*>(GumboArena::allocate(&arena_, size_t(runs_.restoredLength(parsed)) + 1));
    if (!text) throw std::bad_alloc();
    text[runs_.restore(parsed, text)] = '\0';
    const_cast<GumboNode*>(node)->v.text.text = text;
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

  HtmlTextRuns runs_;
  QByteArray html_;
  GumboArena arena_;
  GumboOutput* output_ = nullptr;
};

// The length QString gives the UTF-8 text gumbo hands out.
qsizetype utf16Length(const char* text) {
  qsizetype length = 0;
  for (const auto* c = reinterpret_cast<const unsigned char*>(text); *c; ++c)
    length += ((*c & 0xC0) != 0x80) + (*c >= 0xF0);
  return length;
}

// What the reader needs of the whole page, from one walk that also marks the removed elements
// and gives each text node its text back: the title's sources and the body, looked for
// everywhere, and of each main-content candidate (article, main, role="main", id="content") the
// one with the longest text, the first on a tie. The lengths are summed bottom up; a removed
// element's text counts for no ancestor, and nothing inside it is a candidate.
struct PageSurvey {
  const GumboNode* ogTitle = nullptr;
  const GumboNode* titleElement = nullptr;
  const GumboNode* body = nullptr;
  std::array<const GumboNode*, 4> longest{};
};

PageSurvey surveyPage(PageTree& tree) {
  struct Open {
    const GumboNode* node;
    qsizetype order;  // in document order
    unsigned next;
    qsizetype length;
    bool counted;    // neither it nor an ancestor removed
    quint8 matches;  // the candidates it is, a bit each
  };
  PageSurvey survey;
  std::array<qsizetype, 4> bestLength;
  std::array<qsizetype, 4> bestOrder{};
  bestLength.fill(-1);
  qsizetype order = 0;
  std::vector<Open> open{{tree.document(), order, 0, 0, true, 0}};
  while (!open.empty()) {
    Open& top = open.back();
    const GumboVector& children = childrenOf(top.node);
    if (top.next < children.length) {
      const auto* child = static_cast<const GumboNode*>(children.data[top.next++]);
      if (isTextNode(child)) {
        tree.restoreText(child);
        if (top.counted) top.length += utf16Length(child->v.text.text);
        continue;
      }
      if (!isElementNode(child)) continue;
      const TagTraits traits = traitsOf(child);
      const AttributeMarks marks = attributeMarks(child);
      if (!survey.ogTitle && traits.meta && marks.ogTitle) survey.ogTitle = child;
      if (!survey.titleElement && traits.title) survey.titleElement = child;
      if (!survey.body && traits.body) survey.body = child;
      const bool removed = traits.removed || marks.removed;
      if (removed) tree.markRemoved(child);
      const auto matches = quint8(int(traits.article) | int(traits.main) << 1 |
                                  int(marks.roleMain) << 2 | int(marks.idContent) << 3);
      const bool counted = top.counted && !removed;
      open.push_back({child, ++order, 0, 0, counted, matches});  // `top` is stale from here
      continue;
    }
    const Open done = top;
    open.pop_back();
    if (!done.counted) continue;
    if (!open.empty()) open.back().length += done.length;
    for (size_t k = 0; k < survey.longest.size(); ++k)
      if ((done.matches >> k & 1) != 0 &&
          (done.length > bestLength[k] ||
           (done.length == bestLength[k] && done.order < bestOrder[k]))) {
        survey.longest[k] = done.node;
        bestLength[k] = done.length;
        bestOrder[k] = done.order;
      }
  }
  return survey;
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

// The same for UTF-8 text, as appendCollapsed(out, QString::fromUtf8(text)) would append it,
// with no string between: a text node's text goes straight into the line.
void appendCollapsedUtf8(QString& out, const char* text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const size_t length = std::strlen(text);
  const qsizetype start = out.size();
  out.resize(start + qsizetype(length));  // never fewer UTF-8 bytes than UTF-16 units
  QChar* const begin = out.data() + start;
  QChar* write = begin;
  bool inRun = false;
  const auto put = [&write, &inRun](char32_t point) {
    if (QChar::isSpace(point)) {
      if (!inRun) *write++ = QLatin1Char(' ');
      inRun = true;
      return;
    }
    inRun = false;
    if (QChar::requiresSurrogates(point)) {
      *write++ = QChar(QChar::highSurrogate(point));
      *write++ = QChar(QChar::lowSurrogate(point));
    } else {
      *write++ = QChar(char16_t(point));
    }
  };
  for (size_t i = 0; i < length;) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      put(lead);
      ++i;
      continue;
    }
    const int width = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
    char32_t point = lead & (0x7f >> width);
    bool valid = lead >= 0xc2 && lead <= 0xf4 && i + size_t(width) <= length;
    for (int k = 1; valid && k < width; ++k) {
      valid = (bytes[i + size_t(k)] & 0xc0) == 0x80;
      point = (point << 6) | (bytes[i + size_t(k)] & 0x3f);
    }
    const char32_t least = width == 2 ? 0x80 : width == 3 ? 0x800 : 0x10000;
    if (!valid || point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) {
      // Not what gumbo writes; Qt's own decoding says what becomes of it.
      out.truncate(start);
      appendCollapsed(out, QString::fromUtf8(text));
      return;
    }
    put(point);
    i += size_t(width);
  }
  out.truncate(start + (write - begin));
}

QString collapsed(QStringView text, bool blanksOnly = false) {
  QString out;
  appendCollapsed(out, text, blanksOnly);
  return out;
}

// Removes every "**", ASCII white space, "**" from left to right, as replacing the pattern
// \*\*\s*\*\* with nothing would, in place. Only the places of "**" are looked at, and the
// text between matches moves in one piece.
void dropEmptyBold(QString& text) {
  QChar* const chars = text.data();
  const QStringView view(text);
  const qsizetype size = view.size();
  const auto blank = [](QChar c) {
    return c == QLatin1Char(' ') || (c.unicode() >= 0x09 && c.unicode() <= 0x0d);
  };
  qsizetype read = 0;   // the text before it is written
  qsizetype write = 0;  // where the next kept character goes
  const auto twoStars = [chars, size](qsizetype at) {
    return at + 1 < size && chars[at] == QLatin1Char('*') && chars[at + 1] == QLatin1Char('*');
  };
  // A single character is found much faster than a pair.
  for (qsizetype at = view.indexOf(QLatin1Char('*')); at >= 0;) {
    qsizetype after = at + 2;
    while (twoStars(at) && after < size && blank(chars[after])) ++after;
    if (!twoStars(at) || !twoStars(after)) {
      at = view.indexOf(QLatin1Char('*'), at + 1);
      continue;
    }
    // Every write lands before `read`, so the text still searched is untouched.
    std::memmove(chars + write, chars + read, size_t(at - read) * sizeof(QChar));
    write += at - read;
    read = after + 2;
    at = view.indexOf(QLatin1Char('*'), read);
  }
  if (read == 0) return;
  std::memmove(chars + write, chars + read, size_t(size - read) * sizeof(QChar));
  text.truncate(write + size - read);
}

// Every run of three or more line breaks becomes two, in place.
void shortenBreaks(QString& text) {
  QChar* const chars = text.data();
  const QStringView view(text);
  const qsizetype size = view.size();
  qsizetype read = 0;
  qsizetype write = 0;
  for (qsizetype at = view.indexOf(QLatin1Char('\n')); at >= 0;) {
    const bool three =
        at + 2 < size && chars[at + 1] == QLatin1Char('\n') && chars[at + 2] == QLatin1Char('\n');
    if (!three) {
      at = view.indexOf(QLatin1Char('\n'), at + 1);
      continue;
    }
    const qsizetype kept = at + 2;
    std::memmove(chars + write, chars + read, size_t(kept - read) * sizeof(QChar));
    write += kept - read;
    read = kept;
    while (read < size && chars[read] == QLatin1Char('\n')) ++read;
    at = view.indexOf(QLatin1Char('\n'), read);
  }
  if (read == 0) return;
  std::memmove(chars + write, chars + read, size_t(size - read) * sizeof(QChar));
  text.truncate(write + size - read);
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
    dropEmptyBold(output_);
    shortenBreaks(output_);
    return std::move(output_).trimmed();  // in place: a large page's text is not copied again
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
    line_.truncate(0);  // keeps its room, unlike clear()
  }

  void gap() {
    flush();
    if (!output_.isEmpty() && !output_.endsWith(QLatin1String("\n\n")))
      output_ += QLatin1Char('\n');
  }

  // Whether `href` is a path on the page's own site that QUrl takes as it is: no dot segments,
  // nothing it would encode.
  static bool plainPath(QStringView href) {
    if (!href.startsWith(QLatin1Char('/')) || href.startsWith(QLatin1String("//")) ||
        href.contains(QLatin1String("/.")))
      return false;
    return std::all_of(href.begin(), href.end(), [](QChar c) {
      return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
             (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
             (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('/') ||
             c == QLatin1Char('-') || c == QLatin1Char('.') || c == QLatin1Char('_');
    });
  }

  // The page's site as the resolved links start ("https://example.org"), or empty when the page
  // is on no http(s) site; worked out once.
  const QString& siteAddress() const {
    if (!site_) {
      const QUrl root = base_.resolved(QUrl(QStringLiteral("/")));
      const QString scheme = root.scheme().toLower();
      const QString text = root.toString(QUrl::FullyEncoded);
      const bool web = scheme == QLatin1String("http") || scheme == QLatin1String("https");
      site_ = web && root.isValid() && !root.host().isEmpty() && text.endsWith(QLatin1Char('/'))
                  ? text.chopped(1)
                  : QString();
    }
    return *site_;
  }

  std::optional<QString> resolve(const QString& href) const {
    const QString trimmed = href.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#'))) return std::nullopt;
    // The usual link: parsing, resolving and writing it with QUrl cost more than the rest of it.
    if (plainPath(trimmed) && !siteAddress().isEmpty()) return siteAddress() + trimmed;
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
      appendCollapsedUtf8(line_, node->v.text.text);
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
  mutable std::optional<QString> site_;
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

  const PageSurvey survey = surveyPage(tree);
  if (survey.ogTitle)
    page.title = clean(attributeText(survey.ogTitle, "content"));
  else if (survey.titleElement)
    page.title = clean(tree.text(survey.titleElement));
  if (!survey.body || tree.removed(survey.body)) return page;

  const GumboNode* root = survey.body;
  for (const GumboNode* best : survey.longest) {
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
