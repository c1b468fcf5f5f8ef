#pragma once

#include <QByteArray>
#include <vector>

namespace cdl::assistant {

// Long runs of plain text that the bounded markup hands to the parser as stand-ins of two
// characters each: the parser's tokenizer and tree builder take a page one character at a time,
// and the runs they only copy into text nodes were a third of their work on an ordinary article.
// A run is only what no parser state reads character by character: it has no '<', '>', '&' or
// character the parser would replace (NUL, controls, noncharacters), starts and ends with no
// white space, does not end with what can end a comment or CDATA section before a '>' ('-',
// '!', ']'), and is not in raw text. A page holding characters of the stand-ins' planes
// (U+C0000 and up) gets none.
class HtmlTextRuns {
 public:
  bool empty() const { return runs_.empty(); }
  // Whether a parsed text node's text may hold stand-ins.
  static bool mayHoldStandIns(const char* text);
  // The length of `text` with its stand-ins replaced by their runs, at most (a run's line breaks
  // may shorten it).
  qsizetype restoredLength(const char* text) const;
  // `text` with each stand-in replaced by its run as the parser would have read it (line breaks
  // normalized), written to `to`, which has room for restoredLength(text); its length.
  qsizetype restore(const char* text, char* to) const;

  // For the bounds' scan: the stand-in of `source`'s bytes [from, from + length), written to `to`
  // (kStandInBytes), or false when there is no room for another.
  bool add(const QByteArray& source, qsizetype from, qsizetype length, char* to);
  static constexpr qsizetype kStandInBytes = 8;

 private:
  struct Run {
    qsizetype from;
    qsizetype length;
  };
  // Calls `piece(bytes, length, run)` for each stretch of `text` in order: its own bytes, or the
  // run a stand-in stands for.
  template <typename F>
  void forEachPiece(const char* text, F&& piece) const;
  QByteArray source_;
  std::vector<Run> runs_;
};

// gumbo has no depth limit and is quadratic in nesting depth, in the formatting elements it
// reopens and in the attributes of one tag, so a hostile page could take it minutes. This pass
// runs first, in one linear scan that follows the parser's main rules of implied closing: a
// start tag that would nest deeper than kMaxNesting open elements (reopened formatting ones
// counted) is left out with its end tag, as is a formatting element (b, a, font…) beyond
// kMaxFormatting unclosed ones, which the parser reopens in every later block; a tag keeps its
// first kMaxAttributes attributes. All text stays; a page that needs none of it comes back
// unchanged.
struct HtmlBounds {
  static constexpr int kMaxNesting = 512;
  static constexpr int kMaxFormatting = 8;
  static constexpr int kMaxAttributes = 64;

  static QByteArray apply(const QByteArray& html);
  // The same, with the long runs of plain text of `html` (UTF-8) given to `runs` and only their
  // stand-ins left in the markup; the parsed tree's text nodes need HtmlTextRuns::restore.
  static QByteArray apply(const QByteArray& html, HtmlTextRuns& runs);
};

}  // namespace cdl::assistant
