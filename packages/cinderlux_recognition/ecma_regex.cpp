#include "packages/cinderlux_recognition/ecma_regex.h"

namespace cdl {

namespace {

// The members of ECMAScript's \s, for use inside a character class.
constexpr QStringView kEcmaSpaceClassBody =
    u"\\t\\n\\x{0B}\\f\\r \\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}"
    u"\\x{205F}\\x{3000}\\x{FEFF}";
constexpr QStringView kEcmaDotClass = u"[^\\n\\r\\x{2028}\\x{2029}]";

}  // namespace

QString ecmaPattern(QStringView pattern) {
  QString out;
  out.reserve(pattern.size() * 2);
  bool inClass = false;
  for (qsizetype i = 0; i < pattern.size(); ++i) {
    const QChar c = pattern[i];
    if (c == u'\\' && i + 1 < pattern.size()) {
      const QChar next = pattern[i + 1];
      ++i;
      if (next == u's') {
        if (inClass) {
          out += kEcmaSpaceClassBody;
        } else {
          out += u'[';
          out += kEcmaSpaceClassBody;
          out += u']';
        }
      } else if (next == u'S' && !inClass) {
        out += QStringLiteral("[^");
        out += kEcmaSpaceClassBody;
        out += u']';
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (inClass) {
      if (c == u']') inClass = false;
      out += c;
      continue;
    }
    if (c == u'[') {
      inClass = true;
      out += c;
      // A "]" right after "[" or "[^" is a literal in PCRE but closes an empty class in
      // ECMAScript; no recognition pattern writes one, so it is passed through as it is.
      continue;
    }
    if (c == u'$') {
      out += QStringLiteral("\\z");
    } else if (c == u'.') {
      out += kEcmaDotClass;
    } else {
      out += c;
    }
  }
  return out;
}

QRegularExpression ecmaRegex(QStringView pattern, EcmaCase caseMode) {
  QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
  if (caseMode == EcmaCase::insensitive) options |= QRegularExpression::CaseInsensitiveOption;
  QRegularExpression regex(ecmaPattern(pattern), options);
  Q_ASSERT_X(regex.isValid(), "ecmaRegex", qPrintable(regex.errorString()));
  return regex;
}

bool isEcmaSpace(QChar c) {
  const char16_t u = c.unicode();
  return u == u'\t' || u == u'\n' || u == 0x0B || u == u'\f' || u == u'\r' || u == u' ' ||
         u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 ||
         u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

QString ecmaTrimmed(QStringView text) {
  qsizetype begin = 0;
  qsizetype end = text.size();
  while (begin < end && isEcmaSpace(text[begin])) ++begin;
  while (end > begin && isEcmaSpace(text[end - 1])) --end;
  return text.mid(begin, end - begin).toString();
}

}  // namespace cdl
