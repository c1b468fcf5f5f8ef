#pragma once

#include <QByteArray>

namespace cdl::assistant {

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
};

}  // namespace cdl::assistant
