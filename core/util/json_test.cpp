#include "core/util/json.h"

#include <gtest/gtest.h>

#include <QRegularExpression>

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
}
