#include "packages/cinderlux_recognition/ecma_regex.h"

#include <gtest/gtest.h>

#include "tests/support/qt_printers.h"

using namespace cdl;

namespace {

bool ecmaMatches(const char16_t* pattern, const QString& text,
                 EcmaCase caseMode = EcmaCase::sensitive) {
  return ecmaRegex(pattern, caseMode).match(text).hasMatch();
}

QString ecmaSpaced(char16_t space) {
  return QStringLiteral("a") + QChar(space) + QStringLiteral("b");
}

TEST(EcmaRegex, SpaceIsUnicodeWhiteSpaceOnly) {
  for (const char16_t space :
       {u' ', u'\t', u'\u00A0', u'\u1680', u'\u2003', u'\u2028', u'\u202F', u'\u3000', u'\uFEFF'}) {
    EXPECT_TRUE(ecmaMatches(u"^a\\sb$", ecmaSpaced(space))) << int(space);
    EXPECT_TRUE(ecmaMatches(u"^a[\\s-]b$", ecmaSpaced(space))) << int(space);
    EXPECT_FALSE(ecmaMatches(u"^a\\Sb$", ecmaSpaced(space))) << int(space);
  }
  // NEL and the zero-width space are no ECMAScript white space (PCRE's Unicode \s takes NEL).
  EXPECT_FALSE(ecmaMatches(u"a\\sb", QStringLiteral("a\u0085b")));
  EXPECT_FALSE(ecmaMatches(u"a\\sb", QStringLiteral("a\u200Bb")));
  EXPECT_EQ(ecmaTrimmed(QStringLiteral("\u3000\uFEFF title \u00A0")), QStringLiteral("title"));
  EXPECT_EQ(ecmaTrimmed(QStringLiteral("\u0085x\u0085")), QStringLiteral("\u0085x\u0085"));
}

TEST(EcmaRegex, DigitsWordsAndBoundariesAreAscii) {
  EXPECT_FALSE(ecmaMatches(u"\\d", QStringLiteral("١٢٣ ３")));
  EXPECT_FALSE(ecmaMatches(u"\\w", QStringLiteral("éß中")));
  EXPECT_TRUE(ecmaMatches(u"^[^\\W\\d_]{2}$", QStringLiteral("Ab")));
  EXPECT_FALSE(ecmaMatches(u"[^\\W\\d_]{2}", QStringLiteral("éé a1 _b")));
  // "é" is no word character, so a boundary sits between it and "a".
  EXPECT_EQ(ecmaRegex(u"\\bab").match(QStringLiteral("éab")).capturedStart(), 1);
  EXPECT_FALSE(ecmaMatches(u"\\bab", QStringLiteral("xab")));
  EXPECT_TRUE(ecmaMatches(u"\\bS01", QStringLiteral("s01"), EcmaCase::insensitive));
}

TEST(EcmaRegex, EndAndDotFollowEcmaScript) {
  EXPECT_FALSE(ecmaMatches(u"abc$", QStringLiteral("abc\n")));
  EXPECT_TRUE(ecmaMatches(u"abc$", QStringLiteral("xabc")));
  EXPECT_FALSE(ecmaMatches(u"a.c", QStringLiteral("a\nc")));
  EXPECT_FALSE(ecmaMatches(u"a.c", QStringLiteral("a\u2028c")));
  EXPECT_TRUE(ecmaMatches(u"a.c", QStringLiteral("a\u00E9c")));
  // Escaped and bracketed "$" and "." stay literal.
  EXPECT_TRUE(ecmaMatches(u"^a\\$[.$]$", QStringLiteral("a$.")));
  EXPECT_FALSE(ecmaMatches(u"^a[.]$", QStringLiteral("ab")));
}

TEST(EcmaRegex, PositionsCountUtf16CodeUnits) {
  // The emoji is two code units.
  const QString text = QStringLiteral("\U0001F600 S01E02");
  const QRegularExpressionMatch match = ecmaRegex(u"S\\d+E\\d+").match(text);
  EXPECT_EQ(match.capturedStart(), 3);
  EXPECT_EQ(match.capturedLength(), 6);
}

}  // namespace
