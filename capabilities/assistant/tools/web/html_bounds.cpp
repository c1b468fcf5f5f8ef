#include "capabilities/assistant/tools/web/html_bounds.h"

#include <QHash>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "capabilities/assistant/tools/web/gumbo_library.h"

namespace cdl::assistant {

namespace {

// A GumboTag, or kBoundsUnknownTag plus a hash of the name of a tag gumbo does not know.
using BoundsTag = quint32;
constexpr BoundsTag kBoundsUnknownTag = 0x10000;

enum BoundsFlag : quint16 {
  kBoundsVoid = 1 << 0,        // never has content
  kBoundsRawText = 1 << 1,     // its content is text up to its own end tag
  kBoundsClosesP = 1 << 2,     // closes an open p
  kBoundsSpecial = 1 << 3,     // the parser's "special" elements
  kBoundsFormatting = 1 << 4,  // kept on the list of formatting elements the parser reopens
  kBoundsMarker = 1 << 5,      // a cell or object: formatting elements do not cross it
  kBoundsScope = 1 << 6,       // an end tag or implied close does not look past it
  kBoundsMerged = 1 << 7,      // html, head, body: merged into the ones that exist
  kBoundsTablePart = 1 << 8,   // tbody, thead, tfoot
};

const std::array<quint16, GUMBO_TAG_LAST + 1>& boundsFlags() {
  static const std::array<quint16, GUMBO_TAG_LAST + 1> flags = [] {
    std::array<quint16, GUMBO_TAG_LAST + 1> table{};
    const auto mark = [&table](quint16 flag, std::initializer_list<GumboTag> tags) {
      for (const GumboTag tag : tags) table[tag] |= flag;
    };
    mark(kBoundsVoid,
         {GUMBO_TAG_AREA, GUMBO_TAG_BASE, GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND, GUMBO_TAG_BR,
          GUMBO_TAG_COL, GUMBO_TAG_EMBED, GUMBO_TAG_FRAME, GUMBO_TAG_HR, GUMBO_TAG_IMG,
          GUMBO_TAG_IMAGE, GUMBO_TAG_INPUT, GUMBO_TAG_KEYGEN, GUMBO_TAG_LINK, GUMBO_TAG_META,
          GUMBO_TAG_PARAM, GUMBO_TAG_SOURCE, GUMBO_TAG_TRACK, GUMBO_TAG_WBR});
    mark(kBoundsRawText,
         {GUMBO_TAG_SCRIPT, GUMBO_TAG_STYLE, GUMBO_TAG_XMP, GUMBO_TAG_IFRAME, GUMBO_TAG_NOEMBED,
          GUMBO_TAG_NOFRAMES, GUMBO_TAG_TEXTAREA, GUMBO_TAG_TITLE, GUMBO_TAG_PLAINTEXT});
    mark(kBoundsClosesP,
         {GUMBO_TAG_ADDRESS, GUMBO_TAG_ARTICLE,  GUMBO_TAG_ASIDE,      GUMBO_TAG_BLOCKQUOTE,
          GUMBO_TAG_CENTER,  GUMBO_TAG_DETAILS,  GUMBO_TAG_DIR,        GUMBO_TAG_DIV,
          GUMBO_TAG_DL,      GUMBO_TAG_FIELDSET, GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,
          GUMBO_TAG_FOOTER,  GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,     GUMBO_TAG_MAIN,
          GUMBO_TAG_MENU,    GUMBO_TAG_NAV,      GUMBO_TAG_OL,         GUMBO_TAG_P,
          GUMBO_TAG_SECTION, GUMBO_TAG_SUMMARY,  GUMBO_TAG_UL,         GUMBO_TAG_H1,
          GUMBO_TAG_H2,      GUMBO_TAG_H3,       GUMBO_TAG_H4,         GUMBO_TAG_H5,
          GUMBO_TAG_H6,      GUMBO_TAG_PRE,      GUMBO_TAG_LISTING,    GUMBO_TAG_FORM,
          GUMBO_TAG_LI,      GUMBO_TAG_DD,       GUMBO_TAG_DT,         GUMBO_TAG_PLAINTEXT,
          GUMBO_TAG_TABLE,   GUMBO_TAG_HR,       GUMBO_TAG_XMP});
    mark(kBoundsSpecial,
         {GUMBO_TAG_ADDRESS,    GUMBO_TAG_APPLET,   GUMBO_TAG_AREA,     GUMBO_TAG_ARTICLE,
          GUMBO_TAG_ASIDE,      GUMBO_TAG_BASE,     GUMBO_TAG_BASEFONT, GUMBO_TAG_BGSOUND,
          GUMBO_TAG_BLOCKQUOTE, GUMBO_TAG_BODY,     GUMBO_TAG_BR,       GUMBO_TAG_BUTTON,
          GUMBO_TAG_CAPTION,    GUMBO_TAG_CENTER,   GUMBO_TAG_COL,      GUMBO_TAG_COLGROUP,
          GUMBO_TAG_DD,         GUMBO_TAG_DETAILS,  GUMBO_TAG_DIR,      GUMBO_TAG_DIV,
          GUMBO_TAG_DL,         GUMBO_TAG_DT,       GUMBO_TAG_EMBED,    GUMBO_TAG_FIELDSET,
          GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,   GUMBO_TAG_FOOTER,   GUMBO_TAG_FORM,
          GUMBO_TAG_FRAME,      GUMBO_TAG_FRAMESET, GUMBO_TAG_H1,       GUMBO_TAG_H2,
          GUMBO_TAG_H3,         GUMBO_TAG_H4,       GUMBO_TAG_H5,       GUMBO_TAG_H6,
          GUMBO_TAG_HEAD,       GUMBO_TAG_HEADER,   GUMBO_TAG_HGROUP,   GUMBO_TAG_HR,
          GUMBO_TAG_HTML,       GUMBO_TAG_IFRAME,   GUMBO_TAG_IMG,      GUMBO_TAG_INPUT,
          GUMBO_TAG_LI,         GUMBO_TAG_LINK,     GUMBO_TAG_LISTING,  GUMBO_TAG_MAIN,
          GUMBO_TAG_MARQUEE,    GUMBO_TAG_MENU,     GUMBO_TAG_META,     GUMBO_TAG_NAV,
          GUMBO_TAG_NOEMBED,    GUMBO_TAG_NOFRAMES, GUMBO_TAG_NOSCRIPT, GUMBO_TAG_OBJECT,
          GUMBO_TAG_OL,         GUMBO_TAG_P,        GUMBO_TAG_PARAM,    GUMBO_TAG_PLAINTEXT,
          GUMBO_TAG_PRE,        GUMBO_TAG_SCRIPT,   GUMBO_TAG_SECTION,  GUMBO_TAG_SELECT,
          GUMBO_TAG_SOURCE,     GUMBO_TAG_STYLE,    GUMBO_TAG_SUMMARY,  GUMBO_TAG_TABLE,
          GUMBO_TAG_TBODY,      GUMBO_TAG_TD,       GUMBO_TAG_TEMPLATE, GUMBO_TAG_TEXTAREA,
          GUMBO_TAG_TFOOT,      GUMBO_TAG_TH,       GUMBO_TAG_THEAD,    GUMBO_TAG_TITLE,
          GUMBO_TAG_TR,         GUMBO_TAG_TRACK,    GUMBO_TAG_UL,       GUMBO_TAG_WBR,
          GUMBO_TAG_XMP});
    mark(kBoundsFormatting,
         {GUMBO_TAG_A, GUMBO_TAG_B, GUMBO_TAG_BIG, GUMBO_TAG_CODE, GUMBO_TAG_EM, GUMBO_TAG_FONT,
          GUMBO_TAG_I, GUMBO_TAG_NOBR, GUMBO_TAG_S, GUMBO_TAG_SMALL, GUMBO_TAG_STRIKE,
          GUMBO_TAG_STRONG, GUMBO_TAG_TT, GUMBO_TAG_U});
    mark(kBoundsMarker, {GUMBO_TAG_APPLET, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE,
                         GUMBO_TAG_TD, GUMBO_TAG_TH, GUMBO_TAG_CAPTION});
    mark(kBoundsScope,
         {GUMBO_TAG_APPLET, GUMBO_TAG_CAPTION, GUMBO_TAG_HTML, GUMBO_TAG_TABLE, GUMBO_TAG_TD,
          GUMBO_TAG_TH, GUMBO_TAG_MARQUEE, GUMBO_TAG_OBJECT, GUMBO_TAG_TEMPLATE});
    mark(kBoundsMerged, {GUMBO_TAG_HTML, GUMBO_TAG_HEAD, GUMBO_TAG_BODY});
    mark(kBoundsTablePart, {GUMBO_TAG_TBODY, GUMBO_TAG_THEAD, GUMBO_TAG_TFOOT});
    return table;
  }();
  return flags;
}

bool boundsHas(BoundsTag tag, quint16 flag) {
  return tag < BoundsTag(GUMBO_TAG_LAST) && (boundsFlags()[tag] & flag) != 0;
}

bool boundsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool boundsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char boundsLower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool boundsAlphanumeric(char c) { return boundsLetter(c) || (c >= '0' && c <= '9'); }

// The ASCII characters a text run may hold: the parser replaces the controls, and '<', '>' and
// '&' can start or end markup or a character reference.
const std::array<bool, 128>& plainAscii() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> plain{};
    for (int c = 0x20; c < 0x7f; ++c) plain[c] = c != '<' && c != '>' && c != '&';
    for (const char c : {'\t', '\n', '\f', '\r'}) plain[size_t(c)] = true;
    return plain;
  }();
  return table;
}

// The width of the well-formed UTF-8 sequence at `c` (before `end`) when its character is one
// the parser keeps as it is, else 0.
int plainSequence(const unsigned char* c, const unsigned char* end) {
  int width = 0;
  char32_t point = 0;
  if (c[0] >= 0xc2 && c[0] <= 0xdf) {
    width = 2;
    point = c[0] & 0x1f;
  } else if (c[0] >= 0xe0 && c[0] <= 0xef) {
    width = 3;
    point = c[0] & 0x0f;
  } else if (c[0] >= 0xf0 && c[0] <= 0xf4) {
    width = 4;
    point = c[0] & 0x07;
  } else {
    return 0;
  }
  if (end - c < width) return 0;
  for (int k = 1; k < width; ++k) {
    if ((c[k] & 0xc0) != 0x80) return 0;
    point = (point << 6) | (c[k] & 0x3f);
  }
  const char32_t least = width == 2 ? 0x80 : width == 3 ? 0x800 : 0x10000;
  if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return 0;
  if (point <= 0x9f || (point >= 0xfdd0 && point <= 0xfdef) || (point & 0xfffe) == 0xfffe) return 0;
  return width;
}

// One tag as the tokenizer reads it.
struct BoundsToken {
  qsizetype open = 0;  // the '<'
  qsizetype end = 0;   // the '>'
  BoundsTag tag = 0;
  QByteArray name;          // lower case
  size_t attributeKey = 0;  // the attributes' text, for telling formatting elements apart
  bool selfClosing = false;
  qsizetype cutAt = -1;  // where the first attribute past the limit starts
};

// How many elements of each tag are open: known tags in a table, read at every tag.
class BoundsOpenCounts {
 public:
  int of(BoundsTag tag) const {
    return tag < BoundsTag(GUMBO_TAG_LAST) ? known_[tag] : unknown_.value(tag);
  }
  void add(BoundsTag tag) {
    if (tag < BoundsTag(GUMBO_TAG_LAST))
      ++known_[tag];
    else
      ++unknown_[tag];
  }
  void remove(BoundsTag tag) {
    if (tag < BoundsTag(GUMBO_TAG_LAST))
      --known_[tag];
    else if (--unknown_[tag] == 0)
      unknown_.remove(tag);
  }

 private:
  std::array<int, GUMBO_TAG_LAST> known_{};
  QHash<BoundsTag, int> unknown_;
};

// What becomes of a tag: kept, kept with raw text after it, or left out.
enum class BoundsOutcome { kKeep, kRawText, kDrop };

class BoundsScanner {
 public:
  BoundsScanner(const QByteArray& html, HtmlTextRuns* runs)
      : in_(html), data_(html.constData()), size_(html.size()), runs_(runs) {}

  QByteArray run() {
    qsizetype i = 0;
    // Where the text since the last markup starts; none before the first tag (a byte order mark
    // may lead the page) or inside raw text.
    qsizetype textFrom = -1;
    while (i < size_) {
      const void* found = std::memchr(data_ + i, '<', size_t(size_ - i));
      if (!found) {
        standInRuns(textFrom, size_);
        break;
      }
      i = static_cast<const char*>(found) - data_;
      standInRuns(textFrom, i);
      if (i + 1 >= size_) break;
      const char next = data_[i + 1];
      if (next == '!') {
        i = startsWith(i, "<!--") ? commentEnd(i + 4) : after('>', i + 2);
        textFrom = i;
      } else if (next == '?') {
        i = after('>', i + 2);
        textFrom = i;
      } else if (next == '/') {
        if (i + 2 < size_ && boundsLetter(data_[i + 2])) {
          BoundsToken& token = token_;
          if (!readTag(i, i + 2, token)) break;
          write(token, endTag(token));
          i = token.end + 1;
        } else {
          i = after('>', i + 2);
        }
        textFrom = i;
      } else if (boundsLetter(next)) {
        BoundsToken& token = token_;
        if (!readTag(i, i + 1, token)) break;
        i = token.end + 1;
        textFrom = i;
        const BoundsOutcome outcome = startTag(token);
        write(token, outcome);
        if (outcome == BoundsOutcome::kRawText) {
          if (token.tag == GUMBO_TAG_PLAINTEXT) break;  // the rest is text
          i = rawTextEnd(token.name, i);
          textFrom = -1;  // until the end tag
        }
      } else {
        // A '<' that starts no markup is text; a stand-in after it starts none either.
        ++i;
        textFrom = i;
      }
    }
    if (!changed_) return in_;
    out_.append(data_ + copied_, size_ - copied_);
    return out_;
  }

 private:
  // The text [from, to) split where the parser reads a character by itself (a character
  // reference with its name or number, a character it replaces); each piece long enough goes to
  // the runs.
  void standInRuns(qsizetype from, qsizetype to) {
    if (!runs_ || from < 0 || to - from < kMinRun) return;
    const auto* const bytes = reinterpret_cast<const unsigned char*>(data_);
    const std::array<bool, 128>& plain = plainAscii();
    qsizetype start = from;
    qsizetype at = from;
    while (at < to) {
      const unsigned char c = bytes[at];
      if (c < 0x80 && plain[c]) {
        ++at;
        continue;
      }
      const int width = c < 0x80 ? 0 : plainSequence(bytes + at, bytes + to);
      if (width > 0) {
        at += width;
        continue;
      }
      standIn(start, at);
      ++at;
      if (c == '&') {
        while (at < to && (boundsAlphanumeric(data_[at]) || data_[at] == '#')) ++at;
        if (at < to && data_[at] == ';') ++at;
      }
      start = at;
    }
    standIn(start, to);
  }

  void standIn(qsizetype from, qsizetype to) {
    // White space at either end stays, as the parser treats a run's first white space apart in
    // several places, and so do the characters that end a comment, a script's escape or a CDATA
    // section with the '>' after them ("-->", "--!>", "]]>").
    const auto ending = [](char c) { return boundsSpace(c) || c == '-' || c == '!' || c == ']'; };
    while (from < to && boundsSpace(data_[from])) ++from;
    while (to > from && ending(data_[to - 1])) --to;
    if (to - from < kMinRun) return;
    char standInBytes[HtmlTextRuns::kStandInBytes];
    if (!runs_->add(in_, from, to - from, standInBytes)) return;
    replace(from, to, standInBytes, HtmlTextRuns::kStandInBytes);
  }

  // Shorter runs save the parser too little for their stand-in.
  static constexpr qsizetype kMinRun = 6;

  bool startsWith(qsizetype at, const char* text) const {
    const qsizetype length = qsizetype(std::strlen(text));
    return at + length <= size_ && std::memcmp(data_ + at, text, size_t(length)) == 0;
  }

  // Just past the next `c` from `from`, or the end.
  qsizetype after(char c, qsizetype from) const {
    if (from >= size_) return size_;
    const void* found = std::memchr(data_ + from, c, size_t(size_ - from));
    return found ? static_cast<const char*>(found) - data_ + 1 : size_;
  }

  // A comment ends at "-->" or "--!>"; "<!-->" and "<!--->" are empty ones.
  qsizetype commentEnd(qsizetype from) const {
    if (startsWith(from, ">")) return from + 1;
    if (startsWith(from, "->")) return from + 2;
    for (qsizetype at = from; at + 2 < size_; ++at) {
      if (data_[at] != '-' || data_[at + 1] != '-') continue;
      if (data_[at + 2] == '>') return at + 3;
      if (startsWith(at + 2, "!>")) return at + 4;
    }
    return size_;
  }

  bool inForeignContent() const {
    return openCount_.of(GUMBO_TAG_SVG) + openCount_.of(GUMBO_TAG_MATH) > 0;
  }

  // Where a raw-text element's content ends: at its own end tag, which the scan then reads.
  qsizetype rawTextEnd(const QByteArray& name, qsizetype from) const {
    for (qsizetype at = from; at < size_;) {
      const void* found = std::memchr(data_ + at, '<', size_t(size_ - at));
      if (!found) return size_;
      at = static_cast<const char*>(found) - data_;
      const qsizetype nameAt = at + 2;
      if (startsWith(at, "</") && nameAt + name.size() < size_) {
        bool same = true;
        for (qsizetype k = 0; same && k < name.size(); ++k)
          same = boundsLower(data_[nameAt + k]) == name[k];
        const char follow = data_[nameAt + name.size()];
        if (same && (boundsSpace(follow) || follow == '/' || follow == '>')) return at;
      }
      ++at;
    }
    return size_;
  }

  BoundsTag tagFor(const QByteArray& name) const {
    const GumboTag known = gumbo_tagn_enum(name.constData(), unsigned(name.size()));
    if (known != GUMBO_TAG_UNKNOWN) return BoundsTag(known);
    return kBoundsUnknownTag + BoundsTag(qHash(name) & 0x0fffffff);
  }

  // Reads the tag whose '<' is at `open` and whose name starts at `nameAt`, following the
  // tokenizer's states; false when the input ends inside it (the parser then drops it).
  bool readTag(qsizetype open, qsizetype nameAt, BoundsToken& token) {
    token.open = open;
    token.cutAt = -1;
    qsizetype at = nameAt;
    while (at < size_ && !boundsSpace(data_[at]) && data_[at] != '/' && data_[at] != '>') ++at;
    if (at >= size_) return false;
    token.name.resize(at - nameAt);
    for (qsizetype k = 0; k < token.name.size(); ++k)
      token.name[k] = boundsLower(data_[nameAt + k]);
    token.tag = tagFor(token.name);
    const qsizetype attributesAt = at;
    int attributes = 0;
    bool slash = false;  // a '/' right before the '>' makes the tag self-closing
    while (at < size_) {
      const char c = data_[at];
      if (c == '>') break;
      if (boundsSpace(c)) {
        slash = false;
        ++at;
        continue;
      }
      if (c == '/') {
        slash = true;
        ++at;
        continue;
      }
      slash = false;
      // An attribute: its name (a first '=' belongs to it), then maybe '=' and a value.
      if (++attributes == HtmlBounds::kMaxAttributes + 1) token.cutAt = at;
      ++at;
      while (at < size_ && !boundsSpace(data_[at]) && data_[at] != '/' && data_[at] != '>' &&
             data_[at] != '=')
        ++at;
      qsizetype probe = at;
      while (probe < size_ && boundsSpace(data_[probe])) ++probe;
      if (probe >= size_ || data_[probe] != '=') continue;
      at = probe + 1;
      while (at < size_ && boundsSpace(data_[at])) ++at;
      if (at >= size_) break;
      const char quote = data_[at];
      if (quote == '"' || quote == '\'') {
        const void* closing = std::memchr(data_ + at + 1, quote, size_t(size_ - at - 1));
        if (!closing) return false;
        at = static_cast<const char*>(closing) - data_ + 1;
      } else {
        while (at < size_ && !boundsSpace(data_[at]) && data_[at] != '>') ++at;
      }
    }
    if (at >= size_) return false;
    token.end = at;
    token.selfClosing = slash;
    // Only formatting elements are told apart by their attributes.
    token.attributeKey =
        boundsHas(token.tag, kBoundsFormatting)
            ? qHash(QByteArrayView(data_ + attributesAt, at - attributesAt).trimmed())
            : 0;
    return true;
  }

  // Copies the input up to `from`, then `with` in place of the input up to `to`.
  void replace(qsizetype from, qsizetype to, const char* with, qsizetype length = -1) {
    // Most of the page follows the first change (every text run does when runs stand in).
    if (!changed_) out_.reserve(size_);
    out_.append(data_ + copied_, from - copied_);
    out_.append(with, length < 0 ? qsizetype(std::strlen(with)) : length);
    copied_ = to;
    changed_ = true;
  }

  void write(const BoundsToken& token, BoundsOutcome outcome) {
    if (outcome == BoundsOutcome::kDrop)
      replace(token.open, token.end + 1, "");
    else if (token.cutAt >= 0)
      replace(token.cutAt, token.end + 1, token.selfClosing ? "/>" : ">");
  }

  void pop() {
    const BoundsTag tag = open_.back();
    open_.pop_back();
    openCount_.remove(tag);
    if (boundsHas(tag, kBoundsMarker) && frames_.size() > 1) {
      formatting_ -= qsizetype(frames_.back().size());
      frames_.pop_back();
    }
  }

  void popTo(size_t depth) {
    while (open_.size() > depth) pop();
  }

  // The depth of the nearest open `target` that `stop` does not hide, or none.
  template <typename Target, typename Stop>
  std::optional<size_t> nearest(Target target, Stop stop) const {
    for (size_t k = open_.size(); k-- > 0;) {
      if (target(open_[k])) return k;
      if (stop(open_[k])) return std::nullopt;
    }
    return std::nullopt;
  }

  void closeNearest(BoundsTag tag, quint16 stopFlags) {
    if (openCount_.of(tag) == 0) return;
    const auto found = nearest([tag](BoundsTag t) { return t == tag; },
                               [stopFlags](BoundsTag t) { return boundsHas(t, stopFlags); });
    if (found) popTo(*found);
  }

  // The end tag's formatting element leaves the list (the adoption agency's end).
  void forgetFormatting(BoundsTag tag) {
    std::vector<std::pair<BoundsTag, size_t>>& frame = frames_.back();
    for (size_t k = frame.size(); k-- > 0;)
      if (frame[k].first == tag) {
        frame.erase(frame.begin() + qsizetype(k));
        --formatting_;
        return;
      }
  }

  // The list keeps at most three equal entries after the last marker (the Noah's Ark clause):
  // the index of the earliest of three, or none.
  std::optional<size_t> replacedFormatting(const BoundsToken& token) const {
    const std::vector<std::pair<BoundsTag, size_t>>& frame = frames_.back();
    const std::pair<BoundsTag, size_t> entry{token.tag, token.attributeKey};
    int equal = 0;
    size_t earliest = 0;
    for (size_t k = frame.size(); k-- > 0;)
      if (frame[k] == entry) {
        ++equal;
        earliest = k;
      }
    if (equal >= 3) return earliest;
    return std::nullopt;
  }

  void rememberFormatting(const BoundsToken& token, std::optional<size_t> replaced) {
    std::vector<std::pair<BoundsTag, size_t>>& frame = frames_.back();
    if (replaced) {
      frame.erase(frame.begin() + qsizetype(*replaced));
      --formatting_;
    }
    frame.emplace_back(token.tag, token.attributeKey);
    ++formatting_;
  }

  void impliedCloses(BoundsTag tag) {
    if (boundsHas(tag, kBoundsClosesP) && openCount_.of(GUMBO_TAG_P) > 0) {
      const auto found =
          nearest([](BoundsTag t) { return t == GUMBO_TAG_P; },
                  [](BoundsTag t) { return boundsHas(t, kBoundsScope) || t == GUMBO_TAG_BUTTON; });
      if (found) popTo(*found);
    }
    const auto heading = [](BoundsTag t) { return t >= GUMBO_TAG_H1 && t <= GUMBO_TAG_H6; };
    const auto special = [](BoundsTag t) { return boundsHas(t, kBoundsSpecial); };
    const auto listStop = [special](BoundsTag t) {
      return special(t) && t != GUMBO_TAG_ADDRESS && t != GUMBO_TAG_DIV && t != GUMBO_TAG_P;
    };
    const auto tableStop = [](BoundsTag t) {
      return t == GUMBO_TAG_TABLE || boundsHas(t, kBoundsTablePart) || t == GUMBO_TAG_HTML;
    };
    std::optional<size_t> found;
    switch (tag) {
      case GUMBO_TAG_H1:
      case GUMBO_TAG_H2:
      case GUMBO_TAG_H3:
      case GUMBO_TAG_H4:
      case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        if (!open_.empty() && heading(open_.back())) pop();
        break;
      case GUMBO_TAG_LI:
        found = nearest([](BoundsTag t) { return t == GUMBO_TAG_LI; }, listStop);
        break;
      case GUMBO_TAG_DD:
      case GUMBO_TAG_DT:
        found =
            nearest([](BoundsTag t) { return t == GUMBO_TAG_DD || t == GUMBO_TAG_DT; }, listStop);
        break;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        found = nearest([](BoundsTag t) { return t == GUMBO_TAG_TD || t == GUMBO_TAG_TH; },
                        [tableStop](BoundsTag t) { return t == GUMBO_TAG_TR || tableStop(t); });
        break;
      case GUMBO_TAG_TR:
        found = nearest([](BoundsTag t) { return t == GUMBO_TAG_TR; }, tableStop);
        break;
      case GUMBO_TAG_TBODY:
      case GUMBO_TAG_THEAD:
      case GUMBO_TAG_TFOOT:
        found = nearest([](BoundsTag t) { return boundsHas(t, kBoundsTablePart); },
                        [](BoundsTag t) { return t == GUMBO_TAG_TABLE || t == GUMBO_TAG_HTML; });
        break;
      case GUMBO_TAG_TABLE:
        // A table straight inside a table (not in a cell) closes the open one.
        found = nearest(
            [](BoundsTag t) { return t == GUMBO_TAG_TABLE; },
            [](BoundsTag t) { return t != GUMBO_TAG_TR && !boundsHas(t, kBoundsTablePart); });
        break;
      case GUMBO_TAG_OPTION:
      case GUMBO_TAG_OPTGROUP:
        if (!open_.empty() && open_.back() == GUMBO_TAG_OPTION) pop();
        if (tag == GUMBO_TAG_OPTGROUP && !open_.empty() && open_.back() == GUMBO_TAG_OPTGROUP)
          pop();
        break;
      case GUMBO_TAG_A:
      case GUMBO_TAG_NOBR:
        forgetFormatting(tag);
        closeNearest(tag, kBoundsScope);
        break;
      case GUMBO_TAG_BUTTON:
        closeNearest(tag, kBoundsScope);
        break;
      default:
        break;
    }
    if (found) popTo(*found);
  }

  BoundsOutcome startTag(const BoundsToken& token) {
    const BoundsTag tag = token.tag;
    if (boundsHas(tag, kBoundsMerged)) return BoundsOutcome::kKeep;
    const bool foreign = inForeignContent();
    if (boundsHas(tag, kBoundsVoid) || (token.selfClosing && foreign)) return BoundsOutcome::kKeep;
    impliedCloses(tag);
    // Raw text never nests, and leaving its start out would turn its content into markup.
    if (boundsHas(tag, kBoundsRawText) && !foreign) return BoundsOutcome::kRawText;
    const bool formatting = boundsHas(tag, kBoundsFormatting);
    const std::optional<size_t> replaced =
        formatting ? replacedFormatting(token) : std::optional<size_t>();
    const bool tooDeep =
        qsizetype(open_.size()) + formatting_ + (formatting ? 2 : 1) > HtmlBounds::kMaxNesting;
    const bool tooMany =
        formatting && !replaced && frames_.back().size() >= size_t(HtmlBounds::kMaxFormatting);
    if (tooDeep || tooMany) {
      ++dropped_[tag];
      return BoundsOutcome::kDrop;
    }
    open_.push_back(tag);
    openCount_.add(tag);
    if (boundsHas(tag, kBoundsMarker)) frames_.emplace_back();
    if (formatting) rememberFormatting(token, replaced);
    return BoundsOutcome::kKeep;
  }

  BoundsOutcome endTag(const BoundsToken& token) {
    const BoundsTag tag = token.tag;
    if (const auto it = dropped_.find(tag); it != dropped_.end() && *it > 0) {
      --*it;
      return BoundsOutcome::kDrop;
    }
    if (boundsHas(tag, kBoundsFormatting)) forgetFormatting(tag);
    if (openCount_.of(tag) == 0) return BoundsOutcome::kKeep;
    // Table parts look as far as their table; other elements stop at a scope boundary, and an
    // ordinary element at any special one.
    const bool tablePart = tag == GUMBO_TAG_TABLE || tag == GUMBO_TAG_TR || tag == GUMBO_TAG_TD ||
                           tag == GUMBO_TAG_TH || tag == GUMBO_TAG_CAPTION ||
                           boundsHas(tag, kBoundsTablePart);
    const bool special = boundsHas(tag, kBoundsSpecial) || boundsHas(tag, kBoundsFormatting);
    const auto found =
        nearest([tag](BoundsTag t) { return t == tag; },
                [tablePart, special](BoundsTag t) {
                  if (tablePart)
                    return t == GUMBO_TAG_TABLE || t == GUMBO_TAG_HTML || t == GUMBO_TAG_TEMPLATE;
                  return special ? boundsHas(t, kBoundsScope) : boundsHas(t, kBoundsSpecial);
                });
    if (found) popTo(*found);
    return BoundsOutcome::kKeep;
  }

  const QByteArray& in_;
  const char* data_;
  qsizetype size_;
  HtmlTextRuns* runs_;
  QByteArray out_;
  BoundsToken token_;  // the tag being read, reused so its name needs no allocation of its own
  qsizetype copied_ = 0;
  bool changed_ = false;
  std::vector<BoundsTag> open_;
  BoundsOpenCounts openCount_;
  // The formatting elements the parser would reopen, one frame per open marker.
  std::vector<std::vector<std::pair<BoundsTag, size_t>>> frames_{1};
  qsizetype formatting_ = 0;
  QHash<BoundsTag, int> dropped_;
};

}  // namespace

namespace {

constexpr char32_t kStandInHigh = 0xf0000;  // plane 15: the index's upper 15 bits
constexpr char32_t kStandInLow = 0x100000;  // plane 16: its lower 15 bits
constexpr qsizetype kMaxRuns = qsizetype(1) << 30;

void writeFourBytes(char32_t point, char* to) {
  to[0] = char(0xf0 | (point >> 18));
  to[1] = char(0x80 | ((point >> 12) & 0x3f));
  to[2] = char(0x80 | ((point >> 6) & 0x3f));
  to[3] = char(0x80 | (point & 0x3f));
}

char32_t readFourBytes(const unsigned char* from) {
  return (char32_t(from[0] & 0x07) << 18) | (char32_t(from[1] & 0x3f) << 12) |
         (char32_t(from[2] & 0x3f) << 6) | char32_t(from[3] & 0x3f);
}

}  // namespace

bool HtmlTextRuns::mayHoldStandIns(const char* text) {
  return std::strchr(text, '\xf3') != nullptr;
}

bool HtmlTextRuns::add(const QByteArray& source, qsizetype from, qsizetype length, char* to) {
  const auto index = qsizetype(runs_.size());
  if (index >= kMaxRuns) return false;
  if (runs_.empty()) source_ = source;
  runs_.push_back({from, length});
  writeFourBytes(kStandInHigh + char32_t(index >> 15), to);
  writeFourBytes(kStandInLow + char32_t(index & 0x7fff), to + 4);
  return true;
}

template <typename F>
void HtmlTextRuns::forEachPiece(const char* text, F&& piece) const {
  const auto* at = reinterpret_cast<const unsigned char*>(text);
  while (*at) {
    const auto* standIn = reinterpret_cast<const unsigned char*>(
        std::strchr(reinterpret_cast<const char*>(at), '\xf3'));
    if (!standIn) break;
    if (standIn > at) piece(reinterpret_cast<const char*>(at), standIn - at, false);
    at = standIn;
    // The parser re-encodes what it read, so a stand-in comes back in the bytes it went in as.
    const bool whole = at[1] && at[2] && at[3] && at[4] == 0xf4 && at[5] && at[6] && at[7];
    const char32_t high = whole ? readFourBytes(at) - kStandInHigh : 0;
    const char32_t low = whole ? readFourBytes(at + 4) - kStandInLow : 0;
    const qsizetype index = (qsizetype(high) << 15) | qsizetype(low);
    if (!whole || high >= 0x8000 || low >= 0x8000 || index >= qsizetype(runs_.size())) {
      piece(reinterpret_cast<const char*>(at), 1, false);
      ++at;
      continue;
    }
    const Run& run = runs_[size_t(index)];
    piece(source_.constData() + run.from, run.length, true);
    at += HtmlTextRuns::kStandInBytes;
  }
  if (*at)
    piece(reinterpret_cast<const char*>(at),
          qsizetype(std::strlen(reinterpret_cast<const char*>(at))), false);
}

qsizetype HtmlTextRuns::restoredLength(const char* text) const {
  qsizetype length = 0;
  forEachPiece(text, [&length](const char*, qsizetype size, bool) { length += size; });
  return length;
}

qsizetype HtmlTextRuns::restore(const char* text, char* to) const {
  char* const start = to;
  forEachPiece(text, [&to](const char* from, qsizetype size, bool run) {
    // The parser reads CR LF and a lone CR as LF; a run neither starts nor ends with one.
    if (!run || !std::memchr(from, '\r', size_t(size))) {
      std::memcpy(to, from, size_t(size));
      to += size;
      return;
    }
    for (qsizetype k = 0; k < size; ++k) {
      if (from[k] != '\r')
        *to++ = from[k];
      else if (from[k + 1] != '\n')
        *to++ = '\n';
    }
  });
  return to - start;
}

QByteArray HtmlBounds::apply(const QByteArray& html) { return BoundsScanner(html, nullptr).run(); }

QByteArray HtmlBounds::apply(const QByteArray& html, HtmlTextRuns& runs) {
  // Characters of the stand-ins' planes in the page would read as stand-ins.
  const bool clash = html.contains('\xf3') || html.contains('\xf4');
  runs = HtmlTextRuns();  // the runs of this page only
  return BoundsScanner(html, clash ? nullptr : &runs).run();
}

}  // namespace cdl::assistant
