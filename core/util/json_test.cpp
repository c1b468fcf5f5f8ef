#include "core/util/json.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <chrono>
#include <random>

#include "core/util/ids.h"

TEST(Json, VariantRoundTripKeepsIntegersApartFromFloats) {
  QVariantMap map{{QStringLiteral("i"), 3},
                  {QStringLiteral("d"), 3.0},
                  {QStringLiteral("s"), QStringLiteral("é")},
                  {QStringLiteral("l"), QVariantList{true, QVariant()}}};
  const auto json = cdl::variantToJson(map);
  EXPECT_TRUE(json["i"].is_number_integer());
  EXPECT_TRUE(json["d"].is_number_float());
  EXPECT_EQ(cdl::dumpJson(json), QStringLiteral(R"({"d":3.0,"i":3,"l":[true,null],"s":"é"})"));
  const auto back = cdl::jsonToVariant(json).toMap();
  EXPECT_EQ(back.value(QStringLiteral("i")).typeId(), QMetaType::LongLong);
  EXPECT_EQ(back.value(QStringLiteral("s")).toString(), QStringLiteral("é"));
  EXPECT_FALSE(cdl::tryParseJson("{bad").has_value());
  EXPECT_EQ(cdl::jsonString(cdl::parseJson(QStringLiteral(R"({"a":1})")), "a"), std::nullopt);
}

TEST(Ids, MicrosecondsHyphenRandom) {
  static const QRegularExpression form(QStringLiteral("^\\d{16}-\\d{1,10}$"));
  const QString a = cdl::newRowId();
  const QString b = cdl::newRowId();
  EXPECT_TRUE(form.match(a).hasMatch()) << a.toStdString();
  EXPECT_NE(a, b);
  const QString c = QString::fromLatin1(cdl::newRowIdUtf8());
  EXPECT_TRUE(form.match(c).hasMatch()) << c.toStdString();
  EXPECT_NE(c, b);
}

namespace {

QByteArray nested(int levels, char open = '[', char close = ']') {
  return QByteArray(levels, open) + QByteArray(levels, close);
}

// A shaped parse that keeps nothing below the top still reads, checks and limits all of it.
bool shapedParses(const QByteArray& text) {
  try {
    cdl::parseJson(text.constData(), text.constData() + text.size(), cdl::JsonShape());
    return true;
  } catch (const cdl::Json::parse_error&) {
    return false;
  }
}

}  // namespace

TEST(Json, NestingPastSixtyFourLevelsFailsAsMalformed) {
  const struct {
    QByteArray text;
    bool accepted;
  } cases[] = {
      {nested(64), true},
      {nested(65), false},
      {"{\"a\":" + nested(63) + "}", true},
      {"{\"a\":" + nested(64) + "}", false},
      {nested(2'000'000), false},  // what a hostile peer sent: 4 MB, two million arrays
      {QByteArray(2'000'000, '['), false},  // never closed
      {QByteArray(1'000'000, '[') + "{\"x\":" + QByteArray(1'000'000, '['), false},
      {"[-0.5e311]", false},  // out of a double's range: malformed, not another exception
  };
  for (const auto& c : cases) {
    const std::optional<cdl::Json> value = cdl::tryParseJson(c.text);
    EXPECT_EQ(value.has_value(), c.accepted) << c.text.left(80).constData();
    if (value) {
      // What the callers do with a value: copy, dump, convert; all recurse per level.
      const cdl::Json copy = *value;
      EXPECT_EQ(cdl::dumpJson(copy).toUtf8(), c.text);
      EXPECT_TRUE(cdl::jsonToVariant(copy).isValid());
    }
    if (!c.accepted) {
      EXPECT_THROW(cdl::parseJson(c.text), cdl::Json::parse_error);
    }
    EXPECT_EQ(cdl::tryParseOrderedJson(c.text.constData(), c.text.constData() + c.text.size())
                  .has_value(),
              c.accepted);
    EXPECT_EQ(shapedParses(c.text), c.accepted) << c.text.left(80).constData();
  }
}

// A shaped parse keeps named members, the first elements of arrays and scalars; a container where
// the shape wants something else stays as an empty one of its own kind.
TEST(Json, AShapedParseKeepsOnlyWhatItsShapeNames) {
  using S = cdl::JsonShape;
  const S item = S::object({{"id", S()}, {"tags", S::array(2)}, {"ids", S::anyMembers(1)}});
  const S page = S::object({{"items", S::array(2, item)}, {"total", S()}});
  const struct {
    QByteArray text;
    QString kept;
  } cases[] = {
      {R"({"items":[{"id":"a","x":[1,{"y":2}]},{"id":2},{"id":"c"}],"total":3,"more":{}})",
       R"({"items":[{"id":"a"},{"id":2}],"total":3})"},
      {R"({"items":[{"tags":["a","b","c"],"ids":{"x":"1","y":"2"}}]})",
       R"({"items":[{"ids":{"x":"1"},"tags":["a","b"]}]})"},
      {R"({"items":{"id":"a"},"total":[1,2]})", R"({"items":{},"total":[]})"},
      {R"({"items":[{"id":{"deep":[1]}},["x"],7]})", R"({"items":[{"id":{}},[]]})"},
      {R"({"items":[],"total":"\u00e9"})", R"({"items":[],"total":"é"})"},
      {R"([{"id":1}])", R"([])"},
  };
  for (const auto& c : cases) {
    const char* begin = c.text.constData();
    EXPECT_EQ(cdl::dumpJson(cdl::parseJson(begin, begin + c.text.size(), page)), c.kept)
        << c.text.constData();
  }
  for (const QByteArray& bad : {QByteArray(R"({"items":[1,}")"), QByteArray("{\"a\":\"\xff\"}"),
                               QByteArray("[1e999]"), QByteArray()}) {
    EXPECT_THROW(cdl::parseJson(bad.constData(), bad.constData() + bad.size(), page),
                 cdl::Json::parse_error)
        << bad.constData();
  }
}

// Seeded random text built from JSON's own tokens: nothing crashes, whatever parses stays within
// the depth, survives the recursive walks and equals what nlohmann's own reader makes of it, and a
// shaped parse accepts exactly the same texts.
TEST(Json, RandomTextNeverCrashesTheReader) {
  std::mt19937 random(4601);
  const char* tokens[] = {"[", "]", "{", "}", ",", ":", "\"k\"", "1", "-0.5e3", "true", "null",
                          "\"\\u00e9\"", "\"\\ud800\"", " ", "\xff", "\"", "\\", "[[[[[[[[", "]]]]"};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int parsed = 0;
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    QByteArray text;
    const int length = std::uniform_int_distribution<int>(0, round % 50 == 0 ? 20000 : 200)(random);
    for (int i = 0; i < length; ++i)
      text += tokens[std::uniform_int_distribution<size_t>(0, std::size(tokens) - 1)(random)];
    const std::optional<cdl::Json> value = cdl::tryParseJson(text);
    EXPECT_EQ(shapedParses(text), value.has_value()) << text.constData();
    if (!value) continue;
    // Within the depth limit, the same value as nlohmann's own reader builds.
    EXPECT_EQ(*value, cdl::Json::parse(text.constData(), text.constData() + text.size()))
        << text.constData();
    ++parsed;
    const cdl::Json copy = *value;
    EXPECT_FALSE(cdl::dumpJson(copy).isEmpty()) << text.constData();
    cdl::jsonToVariant(copy);
  }
  RecordProperty("parsed", parsed);
}
