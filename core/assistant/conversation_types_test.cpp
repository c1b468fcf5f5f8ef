/*
 * Checks the exact JSON text of messages, the rules for reading them back, the timing of a turn's
 * activity and the counting of JSON size. Expected texts are compared as compact JSON, so key
 * order and number form matter as much as the values.
 */
#include "core/assistant/conversation_types.h"

#include <gtest/gtest.h>

#include "core/assistant/json_size.h"

namespace cdl::assistant {
namespace {

OrderedJson ordered(const char* text) { return OrderedJson::parse(text); }

TEST(ConversationTypes, MessagesEncodeInTheirKeyOrderAndReadBackWithDefaults) {
  ModelMessage plain;
  plain.role = QStringLiteral("user");
  plain.text = QStringLiteral("hé");
  EXPECT_EQ(compactJson(plain.toJson()), R"({"role":"user","text":"hé","calls":[]})");

  ModelMessage full;
  full.id = QStringLiteral("t:response:0");
  full.role = QStringLiteral("assistant");
  full.text = QStringLiteral("x");
  // Opaque arguments, even when they are no JSON.
  full.calls = {{QStringLiteral("c1"), QStringLiteral("find"), QStringLiteral("{\"q\":")}};
  full.callId = QStringLiteral("c0");
  full.reasoning = QStringLiteral("r");
  EXPECT_EQ(compactJson(full.toJson()),
            R"({"id":"t:response:0","role":"assistant","text":"x","calls":[{"id":"c1","name":"find","arguments":"{\"q\":"}],"callId":"c0","reasoning":"r"})");
  EXPECT_EQ(ModelMessage::fromJson(full.toJson()), full);

  // Role and text alone are enough for a stored message; the other fields take their empty
  // defaults.
  const ModelMessage stored = ModelMessage::fromJson(ordered(R"({"role":"tool","text":"{}"})"));
  EXPECT_TRUE(stored.calls.isEmpty());
  EXPECT_TRUE(stored.reasoning.isEmpty());
  EXPECT_FALSE(stored.id);

  // Each text breaks one rule: role is a number, text is missing, calls is a map, a call lacks its
  // arguments, id is a number, and the message itself is a list.
  for (const char* bad : {R"({"role":1,"text":""})", R"({"role":"user"})",
                          R"({"role":"user","text":"","calls":{}})",
                          R"({"role":"user","text":"","calls":[{"id":"a","name":"b"}]})",
                          R"({"role":"user","text":"","id":3})", R"([])"}) {
    EXPECT_THROW(ModelMessage::fromJson(ordered(bad)), MessageFormatError) << bad;
  }
}

TEST(ConversationTypes, SetActivityKeepsTheTimeOfAnUnchangedActivity) {
  ConversationTurn turn;
  turn.setActivity(QStringLiteral("thinking"));
  ASSERT_TRUE(turn.activitySince);
  // A time far in the past stands out from the current one, so a wrongly renewed time shows
  // without any waiting.
  const QDateTime since = QDateTime::fromMSecsSinceEpoch(1);
  turn.activitySince = since;
  turn.setActivity(QStringLiteral("thinking"));
  EXPECT_EQ(turn.activitySince, since);
  turn.setActivity(QStringLiteral("answering"));
  EXPECT_NE(turn.activitySince, since);
  turn.setActivity(std::nullopt);
  EXPECT_FALSE(turn.activitySince);
}

TEST(JsonSize, CountsUtf16UnitsOfCompactTextAndKeepsIntegersApartFromReals) {
  // Both sides are 15 units; writing 1.0 as 1 would make it 13.
  EXPECT_EQ(jsonSize(ordered(R"({"b":1,"a":1.0})")), qsizetype(QString(R"({"b":1,"a":1.0})").size()));
  EXPECT_EQ(compactJson(ordered(R"({"b":1,"a":1.0})")), R"({"b":1,"a":1.0})");
  // é is one unit, 😀 two (a surrogate pair), 中 one.
  EXPECT_EQ(jsonSize(OrderedJson("é😀中")), 2 + 1 + 2 + 1);
  // One code point in four bytes: the first byte counts twice, the three continuation bytes not at
  // all.
  EXPECT_EQ(utf16Length("\xF0\x9F\x98\x80"), 2);
}

}  // namespace
}  // namespace cdl::assistant
