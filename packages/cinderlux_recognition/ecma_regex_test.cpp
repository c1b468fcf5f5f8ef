/*
 * Checks the ECMAScript dialect on two routes. The first tests run patterns through ecmaRegex and
 * cover white space, ASCII classes, "$", "." and positions. The last one compiles each pattern
 * both ways and compares EcmaRegex with QRegularExpression at every offset, then over a whole
 * global search. Since both sides start from the same rewritten pattern, that comparison covers
 * the matching and not the rewriting, which rests on the earlier tests.
 */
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
    // The same members added to a class that has another member; the "-" stays literal as it comes
    // last.
    EXPECT_TRUE(ecmaMatches(u"^a[\\s-]b$", ecmaSpaced(space))) << int(space);
    // Outside a class "\S" is rewritten to a negated class, so it must refuse each of these.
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
  // A class that leaves only ASCII letters: no non-word character, digit or underscore.
  EXPECT_TRUE(ecmaMatches(u"^[^\\W\\d_]{2}$", QStringLiteral("Ab")));
  // No two ASCII letters stand side by side here.
  EXPECT_FALSE(ecmaMatches(u"[^\\W\\d_]{2}", QStringLiteral("éé a1 _b")));
  // "é" is no word character, so a boundary sits between it and "a".
  EXPECT_EQ(ecmaRegex(u"\\bab").match(QStringLiteral("éab")).capturedStart(), 1);
  EXPECT_FALSE(ecmaMatches(u"\\bab", QStringLiteral("xab")));
  EXPECT_TRUE(ecmaMatches(u"\\bS01", QStringLiteral("s01"), EcmaCase::insensitive));
}

TEST(EcmaRegex, EndAndDotFollowEcmaScript) {
  // A plain PCRE "$" would match before this final newline; "\z" does not.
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
  // Two units of emoji and one space come before "S".
  EXPECT_EQ(match.capturedStart(), 3);
  EXPECT_EQ(match.capturedLength(), 6);
}

// The direct engine gives what QRegularExpression gives: first matches from an offset, anchored
// matches, every match of a global search (empty ones included) and no match at all on text
// with an unpaired surrogate.
TEST(EcmaRegex, DirectMatchingAgreesWithQRegularExpression) {
  struct Case {
    const char16_t* pattern;
    EcmaCase caseMode;
    QString text;
  };
  const QString pair = QStringLiteral("\U0001F600");
  // Covers groups that take no part, empty matches around a surrogate pair, a lookbehind, a
  // trailing ideographic space, unpaired high and low surrogates, and the Kelvin sign, which folds
  // to "k".
  const QList<Case> cases = {
      {u"S(\\d{1,2})E(\\d{2})?", EcmaCase::insensitive, QStringLiteral("s01e02 S3E S04E05")},
      {u"x*", EcmaCase::sensitive, QStringLiteral("axxb") + pair + QStringLiteral("x")},
      {u"(?<=\\d)|b", EcmaCase::sensitive, QStringLiteral("1b2") + pair + QStringLiteral("3")},
      {u"\\bab|(c)?d", EcmaCase::sensitive, QStringLiteral("ab d cd xab")},
      {u"^\\s*|\\s+$", EcmaCase::sensitive, QStringLiteral(" a\u3000")},
      {u"a", EcmaCase::sensitive, QStringLiteral("a") + QChar(0xD800) + QStringLiteral("a")},
      {u"a", EcmaCase::sensitive, QStringLiteral("aa") + QChar(0xDC00)},
      {u"K", EcmaCase::insensitive, QStringLiteral("\u212A k")},
  };
  for (const Case& c : cases) {
    const QRegularExpression qt = ecmaRegex(c.pattern, c.caseMode);
    const EcmaRegex direct(c.pattern, c.caseMode);
    const std::string where =
        QString::fromUtf16(c.pattern).toStdString() + " on " + c.text.toStdString();
    // Runs up to the end itself, where empty matches can stand, and also starts between the two
    // halves of a surrogate pair.
    for (qsizetype offset = 0; offset <= c.text.size(); ++offset) {
      for (const bool anchored : {false, true}) {
        const QRegularExpressionMatch expected =
            qt.match(c.text, offset, QRegularExpression::NormalMatch,
                     anchored ? QRegularExpression::AnchorAtOffsetMatchOption
                              : QRegularExpression::NoMatchOption);
        const EcmaMatch got =
            anchored ? direct.matchAt(c.text, offset) : direct.match(c.text, offset);
        // A difference here ends the test, as positions mean nothing unless both sides matched.
        ASSERT_EQ(got.hasMatch(), expected.hasMatch()) << where << " at " << offset;
        if (!got.hasMatch()) continue;
        // captureCount leaves out the whole match, so "<=" takes in group 0 and the last group.
        for (int group = 0; group <= qt.captureCount(); ++group) {
          EXPECT_EQ(got.capturedStart(group), expected.capturedStart(group)) << where;
          EXPECT_EQ(got.capturedEnd(group), expected.capturedEnd(group)) << where;
          EXPECT_EQ(got.hasCaptured(group), expected.hasCaptured(group)) << where;
        }
      }
    }
    // The global search is compared as whole lists of spans, so a missing, extra or misplaced
    // match shows up.
    QList<std::pair<qsizetype, qsizetype>> expected;
    QRegularExpressionMatchIterator it = qt.globalMatch(c.text);
    while (it.hasNext()) {
      const QRegularExpressionMatch match = it.next();
      expected.append({match.capturedStart(), match.capturedEnd()});
    }
    QList<std::pair<qsizetype, qsizetype>> got;
    direct.forEach(c.text, 0, [&](const EcmaMatch& match) {
      got.append({match.capturedStart(), match.capturedEnd()});
      // Returning true keeps the search going to its end.
      return true;
    });
    EXPECT_EQ(got, expected) << where;
  }
}

}  // namespace
