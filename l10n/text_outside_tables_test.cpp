// Every text a user sees or hears comes from the text tables, in all three languages: a literal
// handed to a widget's text, tooltip or accessible name, or to tr(), has none of them. The scan
// reads the sources as they stand, so a new literal fails here before anyone reads it in English
// on a Chinese screen.

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QSet>

namespace cdl {
namespace {

TEST(TextOutsideTables, NoWidgetTextIsALiteral) {
  // The product's name is the same in every language.
  static const QSet<QString> kSameInEveryLanguage = {QStringLiteral("Cinderlux"),
                                                     QStringLiteral("Cinderlux ")};
  static const QRegularExpression call(
      QStringLiteral(R"re(\b(?:setText|setAccessibleName|setAccessibleDescription|setToolTip|)re"
                     R"re(setPlaceholderText|setWindowTitle|setStatusTip|tr)\(\s*)re"
                     R"re((?:QStringLiteral|QString::fromUtf8|QString::fromLatin1|QLatin1String|)re"
                     R"re(QString|u8)?\s*\(?\s*"((?:[^"\\]|\\.)*)")re"));
  static const QRegularExpression words(QStringLiteral(R"(\p{L}{2})"));
  QStringList found;
  for (const char* tree : {"app", "ui", "features", "capabilities", "platform", "runner"}) {
    QDirIterator files(QStringLiteral(CDL_SOURCE_DIR "/") + QLatin1String(tree),
                       {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
      const QString path = files.next();
      if (path.endsWith(QLatin1String("_test.cpp"))) continue;
      QFile file(path);
      ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
      const QString source = QString::fromUtf8(file.readAll());
      for (auto it = call.globalMatch(source); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const QString literal = match.captured(1);
        if (!words.match(literal).hasMatch()) continue;
        if (kSameInEveryLanguage.contains(literal)) continue;
        const qsizetype line = source.left(match.capturedStart()).count(QLatin1Char('\n')) + 1;
        found << path.mid(qsizetype(sizeof(CDL_SOURCE_DIR))) + QLatin1Char(':') +
                     QString::number(line) + QStringLiteral(": \"") + literal + QLatin1Char('"');
      }
    }
  }
  EXPECT_EQ(found, QStringList()) << found.join(QLatin1Char('\n')).toStdString();
}

}  // namespace
}  // namespace cdl
