#pragma once

#include "packages/cinderlux_recognition/ecma_regex.h"

#include <QLatin1StringView>
#include <QStringView>
#include <QVarLengthArray>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <string_view>

// Hand-written forms of the simplest recognition patterns, and quick tests that tell when a
// pattern cannot match, so that most names run only a few patterns. Each gives exactly what its
// pattern gives (name_scan_test compares them).
namespace cdl::name_scan {

using namespace std::string_view_literals;

inline bool isAsciiDigit(QChar c) { return c.unicode() >= u'0' && c.unicode() <= u'9'; }
inline bool isAsciiLetter(QChar c) {
  const char16_t u = c.unicode();
  return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z');
}

// An unpaired surrogate makes the text invalid UTF-16, on which every pattern fails; the scanners
// then fail too, so that they keep giving what their patterns give.
inline bool invalidUtf16(QStringView text) {
  if (!ecmaHasSurrogate(text)) return false;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i].isHighSurrogate()) {
      if (i + 1 == text.size() || !text[i + 1].isLowSurrogate()) return true;
      ++i;
    } else if (text[i].isLowSurrogate()) {
      return true;
    }
  }
  return false;
}

// A character as a case-insensitive pattern compares it with ASCII letters: upper case folds to
// lower, and PCRE2 also takes the long s as an "s" and the Kelvin sign as a "k".
inline char16_t foldAscii(QChar c) {
  const char16_t u = c.unicode();
  if (u < 0x80) return unsigned(u - u'A') < 26u ? char16_t(u | 0x20) : u;
  if (u == 0x017F) return u's';
  if (u == 0x212A) return u'k';
  return u;
}

// A text folded once, for several case-insensitive word tests, with what the quick tests of the
// marker and year patterns look for noted on the way.
class FoldedText {
 public:
  explicit FoldedText(QStringView text) : units_(text.size()) {
    char16_t before = 0;
    char16_t twoBefore = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
      const char16_t unit = foldAscii(text[i]);
      units_[i] = unit;
      if (unit >= u'0' && unit <= u'9') {
        if (before == u's') seasonBeforeDigit_ = true;
        if (before == u'x' && twoBefore >= u'0' && twoBefore <= u'9') digitXDigit_ = true;
        if ((before == u'1' && unit == u'9') || (before == u'2' && unit == u'0')) century_ = true;
      }
      twoBefore = before;
      before = unit;
    }
  }
  // An "s" right before a digit, a digit-"x"-digit run, and "19" or "20" (where every year
  // starts).
  bool seasonBeforeDigit() const { return seasonBeforeDigit_; }
  bool digitXDigit() const { return digitXDigit_; }
  bool century() const { return century_; }
  // Whether the text from `from` on holds `word` (lower-case ASCII) in any case.
  bool contains(std::u16string_view word, qsizetype from = 0) const {
    if (from >= units_.size()) return false;
    return std::u16string_view(units_.data() + from, units_.size() - from).find(word) !=
           std::u16string_view::npos;
  }

 private:
  QVarLengthArray<char16_t, 128> units_;
  bool seasonBeforeDigit_ = false;
  bool digitXDigit_ = false;
  bool century_ = false;
};

// Whether the text holds `word` (lower-case ASCII) as a case-insensitive pattern sees it.
inline bool containsFolded(QStringView text, QLatin1StringView word) {
  const qsizetype n = word.size();
  for (qsizetype i = 0; i + n <= text.size(); ++i) {
    qsizetype j = 0;
    while (j < n && foldAscii(text[i + j]) == char16_t(word[j].unicode())) ++j;
    if (j == n) return true;
  }
  return false;
}

// Whether `c` stands right before a digit somewhere.
inline bool charBeforeDigit(QStringView text, char16_t c) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i].unicode() == c && isAsciiDigit(text[i + 1])) return true;
  }
  return false;
}

inline bool containsChar(QStringView text, char16_t c) { return text.contains(QChar(c)); }

inline bool containsDigit(QStringView text) {
  for (QChar x : text) {
    if (isAsciiDigit(x)) return true;
  }
  return false;
}

// The start of the file extension "\.(?=[a-z0-9]*[a-z])[a-z0-9]{2,5}$" (case-insensitive when
// `anyCase`), or -1. Only the last "." can start it: the class holds no ".".
inline qsizetype extensionStart(QStringView text, bool anyCase) {
  const qsizetype size = text.size();
  qsizetype length = 0;
  bool letter = false;
  while (length < 6 && length < size) {
    const QChar c = text[size - 1 - length];
    const char16_t folded = anyCase ? foldAscii(c) : c.unicode();
    if (folded >= u'a' && folded <= u'z') {
      letter = true;
    } else if (!isAsciiDigit(c)) {
      break;
    }
    ++length;
  }
  if (length < 2 || length > 5 || !letter || length == size || invalidUtf16(text)) return -1;
  return text[size - 1 - length] == u'.' ? size - 1 - length : -1;
}

// The text without a leading run of `lead` characters and a trailing run of `trail` characters:
// what removing every match of "^[lead]+|[trail]+$" leaves.
template <typename Lead, typename Trail>
QStringView withoutEdges(QStringView text, Lead lead, Trail trail) {
  if (invalidUtf16(text)) return text;
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && lead(text[begin])) ++begin;
  while (end > begin && trail(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

// "[\s\[\]()\-]": what a title loses at both ends.
inline bool titleEdge(QChar c) {
  const char16_t u = c.unicode();
  return u == u'[' || u == u']' || u == u'(' || u == u')' || u == u'-' || isEcmaSpace(c);
}
// "[\s\-:]" in front of an episode title, "[\s\-:(\[]" behind it.
inline bool episodeTitleLead(QChar c) {
  const char16_t u = c.unicode();
  return u == u'-' || u == u':' || isEcmaSpace(c);
}
inline bool episodeTitleTrail(QChar c) {
  const char16_t u = c.unicode();
  return u == u'(' || u == u'[' || episodeTitleLead(c);
}

// "[^\W\d_]{2}": two ASCII letters in a row.
inline bool hasTwoLetters(QStringView text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (isAsciiLetter(text[i]) && isAsciiLetter(text[i + 1])) return !invalidUtf16(text);
  }
  return false;
}

// ECMAScript trim, as a view.
inline QStringView trimmedView(QStringView text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isEcmaSpace(text[begin])) ++begin;
  while (end > begin && isEcmaSpace(text[end - 1])) --end;
  return text.mid(begin, end - begin);
}

// "\s*\d{1,max}$" (any number of digits when `maxDigits` is 0) from `from` on.
inline bool spacesThenDigitsToEnd(QStringView text, qsizetype from, qsizetype maxDigits) {
  while (from < text.size() && isEcmaSpace(text[from])) ++from;
  const qsizetype digits = text.size() - from;
  if (digits < 1 || (maxDigits > 0 && digits > maxDigits)) return false;
  for (qsizetype i = from; i < text.size(); ++i) {
    if (!isAsciiDigit(text[i])) return false;
  }
  return true;
}

// Whether the text starts with `word` (lower-case ASCII) in any case.
inline bool startsFolded(QStringView text, std::u16string_view word) {
  if (text.size() < qsizetype(word.size())) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (foldAscii(text[qsizetype(i)]) != word[i]) return false;
  }
  return true;
}

// A folder that only groups files of one work:
// "^(?:(?:season|series|s)\s*\d{1,2}|specials|dis[ck]\s*\d+|cd\s*\d+)$", case-insensitive.
inline bool isGroupFolder(QStringView text) {
  if (invalidUtf16(text)) return false;
  for (const std::u16string_view prefix : {u"season"sv, u"series"sv, u"s"sv}) {
    if (startsFolded(text, prefix) && spacesThenDigitsToEnd(text, prefix.size(), 2)) return true;
  }
  if (text.size() == 8 && startsFolded(text, u"specials"sv)) return true;
  if (startsFolded(text, u"dis"sv) && text.size() > 3 &&
      (foldAscii(text[3]) == u'c' || foldAscii(text[3]) == u'k') &&
      spacesThenDigitsToEnd(text, 4, 0))
    return true;
  return startsFolded(text, u"cd"sv) && spacesThenDigitsToEnd(text, 2, 0);
}

// A folder of extras: "^(?:extras?|featurettes?|behind[ ._-]the[ ._-]scenes|deleted[ ._-]scenes|
// interviews?|scenes|shorts|trailers?|samples?|bonus(?:[ ._-]features?)?|bonus[ ._-]?disc|
// bloopers|other)$", case-insensitive. Every word is ASCII letters, so the text is folded with
// its separators made "-" and looked up.
inline bool isExtraFolder(QStringView text) {
  static constexpr std::string_view kWords[] = {
      "extra",          "extras",         "featurette", "featurettes", "behind-the-scenes",
      "deleted-scenes", "interview",      "interviews", "scenes",      "shorts",
      "trailer",        "trailers",       "sample",     "samples",     "bonus",
      "bonus-feature",  "bonus-features", "bonusdisc",  "bonus-disc",  "bloopers",
      "other"};
  constexpr qsizetype kLongest = 17;
  if (text.size() < 5 || text.size() > kLongest ||
      u"efbdisto"sv.find(foldAscii(text.front())) == std::u16string_view::npos)
    return false;
  char folded[kLongest + 1] = {};
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t c = foldAscii(text[i]);
    if (c == u' ' || c == u'.' || c == u'_' || c == u'-') {
      folded[i] = '-';
    } else if (c >= u'a' && c <= u'z') {
      folded[i] = char(c);
    } else {
      return false;
    }
  }
  const std::string_view word(folded, std::size_t(text.size()));
  for (const std::string_view candidate : kWords) {
    if (word == candidate) return !invalidUtf16(text);
  }
  return false;
}

// \w and \b: ASCII letters, digits and "_".
inline bool isWordChar(QChar c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == u'_'; }
inline bool boundaryAt(QStringView text, qsizetype i) {
  const bool before = i > 0 && isWordChar(text[i - 1]);
  const bool after = i < text.size() && isWordChar(text[i]);
  return before != after;
}

// A start and an end; -1 for none.
struct Span {
  qsizetype start = -1;
  qsizetype end = -1;
  bool found() const { return start >= 0; }
};

namespace detail {

// The end of `word` (lower-case ASCII, any case) at `i`, or -1.
inline qsizetype literalAt(QStringView text, qsizetype i, std::u16string_view word) {
  if (i < 0 || text.size() - i < qsizetype(word.size())) return -1;
  for (std::size_t j = 0; j < word.size(); ++j) {
    if (foldAscii(text[i + j]) != word[j]) return -1;
  }
  return i + qsizetype(word.size());
}

// The end of one character of `set` (lower-case ASCII, any case) at `i`, or -1.
inline qsizetype oneOfAt(QStringView text, qsizetype i, std::u16string_view set) {
  if (i < 0 || i >= text.size()) return -1;
  return set.find(foldAscii(text[i])) != std::u16string_view::npos ? i + 1 : -1;
}

// The end of `count` ASCII digits at `i`, or -1.
inline qsizetype digitsAt(QStringView text, qsizetype i, qsizetype count) {
  if (i < 0 || text.size() - i < count) return -1;
  for (qsizetype j = 0; j < count; ++j) {
    if (!isAsciiDigit(text[i + j])) return -1;
  }
  return i + count;
}

// "\s?\d{1,2}\b" from `i`, tried as the pattern tries it; the end or -1.
inline qsizetype spaceThenNumberAt(QStringView text, qsizetype i) {
  for (const bool space : {true, false}) {
    if (space && (i >= text.size() || !isEcmaSpace(text[i]))) continue;
    const qsizetype from = space ? i + 1 : i;
    for (const qsizetype count : {2, 1}) {
      const qsizetype end = digitsAt(text, from, count);
      if (end >= 0 && boundaryAt(text, end)) return end;
    }
  }
  return -1;
}

}  // namespace detail

// The end of a technical tag starting at word start `p`, or -1:
// "\b(?:2160p|1080p|720p|480p|4K|BluRay|BDRip|WEB[ ._-]?DL|WEBRip|HDR10\+?|HDR|DV|x26[45]|
// H[ .]?26[45]|HEVC|AV1|REMUX|AAC|DTS|\d{3,4}x\d{3,4}|CD\s?\d{1,2}|DIS[CK]\s?\d{1,2})\b",
// case-insensitive. The alternatives are tried in the pattern's order; those with different first
// letters cannot both match, so the first letter picks the ones to try.
inline qsizetype technicalTagAt(QStringView text, qsizetype p) {
  using detail::digitsAt;
  using detail::literalAt;
  using detail::oneOfAt;
  const auto ends = [&](qsizetype end) { return end >= 0 && boundaryAt(text, end); };
  const auto word = [&](std::u16string_view w) {
    const qsizetype end = literalAt(text, p, w);
    return ends(end) ? end : -1;
  };
  const auto resolution = [&]() -> qsizetype {  // \d{3,4}x\d{3,4}
    for (const qsizetype first : {4, 3}) {
      const qsizetype x = oneOfAt(text, digitsAt(text, p, first), u"x"sv);
      if (x < 0) continue;
      for (const qsizetype second : {4, 3}) {
        const qsizetype end = digitsAt(text, x, second);
        if (ends(end)) return end;
      }
    }
    return -1;
  };
  qsizetype end = -1;
  switch (foldAscii(text[p])) {
    case u'2':
      if ((end = word(u"2160p"sv)) >= 0) return end;
      return resolution();
    case u'1':
      if ((end = word(u"1080p"sv)) >= 0) return end;
      return resolution();
    case u'7':
      if ((end = word(u"720p"sv)) >= 0) return end;
      return resolution();
    case u'4':
      if ((end = word(u"480p"sv)) >= 0 || (end = word(u"4k"sv)) >= 0) return end;
      return resolution();
    case u'b':
      if ((end = word(u"bluray"sv)) >= 0) return end;
      return word(u"bdrip"sv);
    case u'w': {
      const qsizetype web = literalAt(text, p, u"web"sv);
      if (web >= 0) {
        const qsizetype separated = literalAt(text, oneOfAt(text, web, u" ._-"sv), u"dl"sv);
        if (ends(separated)) return separated;
        if (ends(end = literalAt(text, web, u"dl"sv))) return end;
      }
      return word(u"webrip"sv);
    }
    case u'h': {
      const qsizetype hdr10 = literalAt(text, p, u"hdr10"sv);
      if (hdr10 >= 0) {
        if (ends(end = literalAt(text, hdr10, u"+"sv))) return end;
        if (ends(hdr10)) return hdr10;
      }
      if ((end = word(u"hdr"sv)) >= 0) return end;
      for (const bool separated : {true, false}) {
        const qsizetype from = separated ? oneOfAt(text, p + 1, u" ."sv) : p + 1;
        end = oneOfAt(text, literalAt(text, from, u"26"sv), u"45"sv);
        if (ends(end)) return end;
      }
      return word(u"hevc"sv);
    }
    case u'd':
      if ((end = word(u"dv"sv)) >= 0 || (end = word(u"dts"sv)) >= 0) return end;
      end = oneOfAt(text, literalAt(text, p, u"dis"sv), u"ck"sv);
      return end >= 0 ? detail::spaceThenNumberAt(text, end) : -1;
    case u'x':
      end = oneOfAt(text, literalAt(text, p, u"x26"sv), u"45"sv);
      return ends(end) ? end : -1;
    case u'a':
      if ((end = word(u"av1"sv)) >= 0) return end;
      return word(u"aac"sv);
    case u'r':
      return word(u"remux"sv);
    case u'c':
      end = literalAt(text, p, u"cd"sv);
      return end >= 0 ? detail::spaceThenNumberAt(text, end) : -1;
    default:
      return isAsciiDigit(text[p]) ? resolution() : -1;
  }
}

// Whether a name can be an extra by its name: "\b(?:deleted[ ._-]scenes?|bloopers|gag[ ._-]reel|
// featurette)\b|^sample[ ._-]|[ ._-]sample$" needs one of its words, "sample" only at an end.
inline bool mayBeExtraName(QStringView stem) {
  const auto at = [&](qsizetype i, std::u16string_view w) {
    return detail::literalAt(stem, i, w) >= 0;
  };
  if (at(0, u"sample"sv) || at(stem.size() - 6, u"sample"sv)) return true;
  // The four first letters have no other case than their ASCII ones.
  for (qsizetype i = 0; i < stem.size(); ++i) {
    switch (stem[i].unicode() | 0x20) {
      case u'd':
        if (at(i, u"deleted"sv)) return true;
        break;
      case u'b':
        if (at(i, u"bloopers"sv)) return true;
        break;
      case u'g':
        if (at(i, u"gag"sv)) return true;
        break;
      case u'f':
        if (at(i, u"featurette"sv)) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

// The end of a release word starting at word start `p`, or -1:
// "\b(?:DVDRip|DVDScr|DVD[59R]?|HDTV|PDTV|HDRip|BRRip|BDRemux|Blu-?Ray|UHD|XviD|DivX|E?AC3|
// DDP?\s?\d\s\d|TrueHD|Atmos|FLAC|10bit|8bit|TRUEFRENCH|VOSTFR|VFF|MULTi|SUBFRENCH|PROPER|REPACK|
// INTERNAL|LIMITED|UNRATED|UNCUT|REMASTERED|EXTENDED(?:\s+(?:CUT|EDITION))?|Director'?s\s+Cut|
// Theatrical\s+Cut|DUBBED|AMZN|DSNP|HMAX|ATVP|IMAX|PPV)\b", case-insensitive; tried as the
// technical tags are.
inline qsizetype releaseWordAt(QStringView text, qsizetype p) {
  using detail::literalAt;
  using detail::oneOfAt;
  const auto ends = [&](qsizetype end) { return end >= 0 && boundaryAt(text, end); };
  const auto firstOf = [&](std::initializer_list<std::u16string_view> words) -> qsizetype {
    for (const std::u16string_view w : words) {
      const qsizetype end = literalAt(text, p, w);
      if (ends(end)) return end;
    }
    return -1;
  };
  // "\s+" then one of `words` from `i`.
  const auto spacedWord = [&](qsizetype i, std::initializer_list<std::u16string_view> words) {
    if (i < 0 || i >= text.size() || !isEcmaSpace(text[i])) return qsizetype(-1);
    while (i < text.size() && isEcmaSpace(text[i])) ++i;
    for (const std::u16string_view w : words) {
      const qsizetype end = literalAt(text, i, w);
      if (ends(end)) return end;
    }
    return qsizetype(-1);
  };
  qsizetype end = -1;
  switch (foldAscii(text[p])) {
    case u'd': {
      if ((end = firstOf({u"dvdrip"sv, u"dvdscr"sv})) >= 0) return end;
      const qsizetype dvd = literalAt(text, p, u"dvd"sv);
      if (dvd >= 0) {
        if (ends(end = oneOfAt(text, dvd, u"59r"sv))) return end;
        if (ends(dvd)) return dvd;
      }
      if ((end = firstOf({u"divx"sv})) >= 0) return end;
      const qsizetype dd = literalAt(text, p, u"dd"sv);
      if (dd >= 0) {  // DDP?\s?\d\s\d
        for (const bool plus : {true, false}) {
          const qsizetype afterP = plus ? literalAt(text, dd, u"p"sv) : dd;
          if (afterP < 0) continue;
          for (const bool space : {true, false}) {
            const qsizetype from =
                space ? (afterP < text.size() && isEcmaSpace(text[afterP]) ? afterP + 1 : -1)
                      : afterP;
            const qsizetype first = detail::digitsAt(text, from, 1);
            if (first < 0 || first >= text.size() || !isEcmaSpace(text[first])) continue;
            if (ends(end = detail::digitsAt(text, first + 1, 1))) return end;
          }
        }
      }
      const qsizetype director = literalAt(text, p, u"director"sv);
      if (director >= 0) {
        const qsizetype quote = literalAt(text, director, u"'"sv);
        const qsizetype s = literalAt(text, quote >= 0 ? quote : director, u"s"sv);
        if (s >= 0 && (end = spacedWord(s, {u"cut"sv})) >= 0) return end;
      }
      return firstOf({u"dubbed"sv, u"dsnp"sv});
    }
    case u'h':
      return firstOf({u"hdtv"sv, u"hdrip"sv, u"hmax"sv});
    case u'p':
      return firstOf({u"pdtv"sv, u"proper"sv, u"ppv"sv});
    case u'b':
      return firstOf({u"brrip"sv, u"bdremux"sv, u"blu-ray"sv, u"bluray"sv});
    case u'u':
      return firstOf({u"uhd"sv, u"unrated"sv, u"uncut"sv});
    case u'x':
      return firstOf({u"xvid"sv});
    case u'e': {
      if ((end = firstOf({u"eac3"sv})) >= 0) return end;
      const qsizetype extended = literalAt(text, p, u"extended"sv);
      if (extended < 0) return -1;
      if ((end = spacedWord(extended, {u"cut"sv, u"edition"sv})) >= 0) return end;
      return ends(extended) ? extended : -1;
    }
    case u'a':
      return firstOf({u"ac3"sv, u"atmos"sv, u"amzn"sv, u"atvp"sv});
    case u't': {
      if ((end = firstOf({u"truehd"sv, u"truefrench"sv})) >= 0) return end;
      return spacedWord(literalAt(text, p, u"theatrical"sv), {u"cut"sv});
    }
    case u'f':
      return firstOf({u"flac"sv});
    case u'1':
      return firstOf({u"10bit"sv});
    case u'8':
      return firstOf({u"8bit"sv});
    case u'v':
      return firstOf({u"vostfr"sv, u"vff"sv});
    case u'm':
      return firstOf({u"multi"sv});
    case u's':
      return firstOf({u"subfrench"sv});
    case u'r':
      return firstOf({u"repack"sv, u"remastered"sv});
    case u'i':
      return firstOf({u"internal"sv, u"imax"sv});
    case u'l':
      return firstOf({u"limited"sv});
    default:
      return -1;
  }
}

// The end of an upper-case language or release word at word start `p`, or -1:
// "\b(?:FRENCH|GERMAN|ITALIAN|SPANISH|DUTCH|NORDIC|RUSSIAN|WEB|NF|DC|SUBS?)\b" (case-sensitive).
inline qsizetype upperReleaseWordAt(QStringView text, qsizetype p) {
  const auto word = [&](std::u16string_view w) -> qsizetype {
    if (text.size() - p < qsizetype(w.size())) return -1;
    for (std::size_t j = 0; j < w.size(); ++j) {
      if (text[p + qsizetype(j)].unicode() != w[j]) return -1;
    }
    const qsizetype end = p + qsizetype(w.size());
    return boundaryAt(text, end) ? end : -1;
  };
  qsizetype end = -1;
  switch (text[p].unicode()) {
    case u'F':
      return word(u"FRENCH"sv);
    case u'G':
      return word(u"GERMAN"sv);
    case u'I':
      return word(u"ITALIAN"sv);
    case u'S':
      if ((end = word(u"SPANISH"sv)) >= 0 || (end = word(u"SUBS"sv)) >= 0) return end;
      return word(u"SUB"sv);
    case u'D':
      if ((end = word(u"DUTCH"sv)) >= 0) return end;
      return word(u"DC"sv);
    case u'N':
      if ((end = word(u"NORDIC"sv)) >= 0) return end;
      return word(u"NF"sv);
    case u'R':
      return word(u"RUSSIAN"sv);
    case u'W':
      return word(u"WEB"sv);
    default:
      return -1;
  }
}

// The first match of `wordAt` starting at or after `from` (every word starts at a word start).
// Only for a text without surrogates: on other text the pattern itself decides.
template <typename WordAt>
Span findWord(QStringView text, qsizetype from, WordAt wordAt) {
  for (qsizetype p = std::max<qsizetype>(from, 0); p < text.size(); ++p) {
    if (!isWordChar(text[p]) || (p > 0 && isWordChar(text[p - 1]))) continue;
    const qsizetype end = wordAt(text, p);
    if (end >= 0) return {p, end};
  }
  return {};
}

inline Span findTechnicalTag(QStringView text, qsizetype from) {
  return findWord(text, from, technicalTagAt);
}

}  // namespace cdl::name_scan
