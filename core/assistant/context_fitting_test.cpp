/*
 * Checks the fitting functions on small hand-built conversations with texts of known length, so
 * the expected cuts can be worked out by hand. The helpers build messages, tool results and
 * calling assistants, and bigResult makes lists large enough to need compacting. Budgets in the
 * turn tests are taken relative to measured sizes instead of fixed numbers, so they hold if the
 * JSON around the messages changes a little. The last test builds unfinished turns and checks
 * which messages are replayed.
 */
#include "core/assistant/context_fitting.h"

#include <gtest/gtest.h>

#include "core/assistant/json_size.h"

namespace cdl::assistant::fitting {
namespace {

ModelMessage message(const char* role, QString text, std::optional<QString> callId = {}) {
  ModelMessage m;
  m.role = QString::fromLatin1(role);
  m.text = std::move(text);
  m.callId = std::move(callId);
  return m;
}

ModelMessage toolResult(const QString& callId, const QString& text) {
  return message("tool", text, callId);
}

// Makes one call per id, all to the same tool with empty arguments, since only the ids matter for
// pairing.
ModelMessage callingAssistant(const QString& text, const QStringList& ids) {
  ModelMessage m = message("assistant", text);
  for (const auto& id : ids) m.calls.push_back({id, QStringLiteral("find"), QStringLiteral("{}")});
  return m;
}

// A JSON tool result of about `length` characters.
QString bigResult(qsizetype length) {
  // Each entry takes more than the 60 characters counted for it, so the text comes out longer than
  // `length`: 20000 gives 334 entries of over 70 each.
  OrderedJson result = {{"items", OrderedJson::array()}};
  for (qsizetype n = 0; n * 60 < length; ++n)
    result["items"].push_back({{"name", "item " + std::to_string(n)},
                               {"description", std::string(40, 'd')}});
  return compactJsonText(result);
}

OrderedJson decode(const QString& text) { return OrderedJson::parse(text.toStdString()); }

TEST(ContextFitting, ShortenCutsBeforeTheSuffixAndNeverSplitsASurrogatePair) {
  EXPECT_EQ(shorten(QStringLiteral("abc"), 3), QStringLiteral("abc"));
  EXPECT_EQ(shorten(QStringLiteral("abc"), 0), kOmissionMarker);
  // The suffix is not counted in the 2 characters kept.
  EXPECT_EQ(shorten(QStringLiteral("abcd"), 2), QStringLiteral("ab") + kTruncationSuffix);
  // "a😀b": the cut at 2 would fall between the two halves of the emoji.
  EXPECT_EQ(shorten(QStringLiteral("a😀b"), 2), QStringLiteral("a") + kTruncationSuffix);
  // An empty text already fits, so it does not turn into the marker.
  EXPECT_EQ(shorten(QString(), 0), QString());
}

TEST(ContextFitting, CompactedResultsKeepTitlesCutListedKeysAndStayWithinTheLimit) {
  // Not valid JSON, so it takes the plain text path, where a limit of 1000 keeps 500 characters.
  const QString plain(9000, QLatin1Char('p'));
  const OrderedJson fromText = decode(compactResult(plain, 1000));
  EXPECT_EQ(fromText["_compacted"], true);
  EXPECT_EQ(QString::fromStdString(fromText["text"].get<std::string>()),
            QString(500, QLatin1Char('p')) + kTruncationSuffix);

  // Both strings are equally long, but only "description" is a key that may be cut. With a limit
  // of 8000 its share is 2000, and the 3000 of the title still fit beside it.
  const OrderedJson record = {{"title", std::string(3000, 't')},
                              {"description", std::string(3000, 'd')}};
  const QString compacted = compactResult(compactJsonText(record), 8000);
  const OrderedJson back = decode(compacted);
  EXPECT_EQ(compactJson(back).substr(0, 48), R"({"_compacted":true,"_notice":"Partial tool evide)");
  EXPECT_EQ(back["result"]["title"].get<std::string>().size(), 3000u);
  EXPECT_EQ(QString::fromStdString(back["result"]["description"].get<std::string>()),
            QString(2000, QLatin1Char('d')) + kTruncationSuffix);

  // A list is cut to fewer items until it fits; a value that never fits is omitted.
  const QString list = bigResult(20000);
  // The same limits that requestContext steps through. At 1000 ten entries fit; at 500 five are
  // still too many and two remain.
  for (qsizetype limit : {8000, 4000, 2000, 1000, 500}) {
    const QString out = compactResult(list, limit);
    EXPECT_LE(out.size(), limit) << limit;
  }
  // A title is not cut and there is no array to shorten, so no item cap helps and only the
  // omission notice is left.
  const OrderedJson huge = {{"title", std::string(1000, 't')}};
  EXPECT_EQ(decode(compactResult(compactJsonText(huge), 500))["_notice"],
            kOmittedNotice.toStdString());
}

TEST(ContextFitting, RequestsCompactTheOldestResultFirstAndFailWhenNothingIsLeftToCut) {
  // Carries an id and reasoning so that the test can see both missing from the request copy.
  ModelMessage user = message("user", QStringLiteral("list films"));
  user.id = QStringLiteral("u1");
  user.reasoning = QStringLiteral("hidden");
  // Together well over 64000 characters, but the newer one fits alone beside a compacted older
  // one.
  const QString old = bigResult(40000), recent = bigResult(30000);
  const QList<ModelMessage> messages = {user, callingAssistant({}, {QStringLiteral("a")}),
                                        toolResult(QStringLiteral("a"), old),
                                        callingAssistant({}, {QStringLiteral("b")}),
                                        toolResult(QStringLiteral("b"), recent)};

  const auto fits = requestContext(messages.mid(0, 1), {});
  EXPECT_FALSE(fits[0].id);
  EXPECT_TRUE(fits[0].reasoning.isEmpty());
  EXPECT_EQ(fits[0].text, user.text);

  // Indexes 2 and 4 are the tool results, the older one first.
  const auto fitted = requestContext(messages, {});
  EXPECT_LE(size(fitted), kRequestCharacters);
  EXPECT_EQ(decode(fitted[2].text)["_compacted"], true);
  EXPECT_EQ(fitted[4].text, recent);  // it fitted once the older one was compacted
  EXPECT_EQ(fitted[2].callId, QStringLiteral("a"));

  // The declarations count against the budget too: both results must go.
  ModelTool tool{QStringLiteral("find"), QString(20000, QLatin1Char('x'))};
  // The 20000 character description leaves less than 44000 for messages. The newer result takes
  // over 42000 once its quotes are escaped, which is too much next to even the compacted older
  // one.
  const auto tight = requestContext(messages, {tool});
  EXPECT_EQ(decode(tight[4].text)["_compacted"], true);
  EXPECT_LE(size(tight) + jsonSize(OrderedJson::array({tool.toJson()})), kRequestCharacters);

  // There is no tool result to compact, so every round passes without a change. The inner catch
  // checks the code and rethrows, so that EXPECT_THROW still sees the exception type.
  EXPECT_THROW(
      try { requestContext({message("user", QString(70000, QLatin1Char('u')))}, {}); } catch (
          const ModelFailure& failure) {
        EXPECT_EQ(failure.code(), QStringLiteral("contextBudget"));
        throw;
      },
      ModelFailure);
}

TEST(ContextFitting, EarlierTurnsCutTheirNewestResultsFirstOrDoNotFitAtAll) {
  // Without tool results a turn either fits as it is or is refused: 600 characters of text cannot
  // go into 500, but fit into 1000 with their JSON.
  const QList<ModelMessage> noTools = {message("user", QString(300, QLatin1Char('u'))),
                                       message("assistant", QString(300, QLatin1Char('a')))};
  EXPECT_FALSE(fitTurn(noTools, 500));
  EXPECT_TRUE(fitTurn(noTools, 1000));

  // The middle result is shorter than the floor of 500, to show that the floor applies only to
  // results that are cut.
  const QString oldest(6000, QLatin1Char('o')), middle(300, QLatin1Char('m')),
      newest(6000, QLatin1Char('n'));
  const QList<ModelMessage> turn = {message("user", QStringLiteral("q")),
                                    callingAssistant({}, {QStringLiteral("a")}),
                                    toolResult(QStringLiteral("a"), oldest),
                                    callingAssistant({}, {QStringLiteral("b")}),
                                    toolResult(QStringLiteral("b"), middle),
                                    callingAssistant({}, {QStringLiteral("c")}),
                                    toolResult(QStringLiteral("c"), newest)};
  const qsizetype whole = size(turn);
  QList<ModelMessage> markers = turn;
  // Gives the smallest form of the turn, which is the exact edge between a fit and a refusal.
  for (int i : {2, 4, 6}) markers[i].text = kOmissionMarker;
  const qsizetype markersOnly = size(markers);

  // Newest first: the newest and the short middle result fit whole, the oldest is cut.
  const auto two = fitTurn(turn, whole - 2000);
  ASSERT_TRUE(two);
  EXPECT_LE(size(*two), whole - 2000);
  EXPECT_EQ(two->at(6).text, newest);
  EXPECT_EQ(two->at(4).text, middle);  // under 500 characters yet whole, not the marker
  EXPECT_TRUE(two->at(2).text.endsWith(kTruncationSuffix));

  // The newest is cut to what fits; the walk stops there and older results are markers.
  const auto one = fitTurn(turn, whole - 7000);
  ASSERT_TRUE(one);
  EXPECT_LE(size(*one), whole - 7000);
  EXPECT_TRUE(one->at(6).text.endsWith(kTruncationSuffix));
  EXPECT_GE(one->at(6).text.size(), 500 + kTruncationSuffix.size());
  EXPECT_EQ(one->at(4).text, kOmissionMarker);
  EXPECT_EQ(one->at(2).text, kOmissionMarker);

  // Less than 500 characters of the newest would fit: it goes as the marker too.
  const auto none = fitTurn(turn, markersOnly + 300);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->at(6).text, kOmissionMarker);
  // One character less than all markers need, so there is nothing left to give up.
  EXPECT_FALSE(fitTurn(turn, markersOnly - 1));
}

TEST(ContextFitting, UnfinishedTurnsReplayOnlyRecordedResults) {
  ConversationTurn failed;
  failed.status = QStringLiteral("failed");
  // The first call has its result, while the second message makes two calls and only "b" was
  // answered.
  failed.messages = {message("user", QStringLiteral("q")),
                     callingAssistant(QStringLiteral("looking"), {QStringLiteral("a")}),
                     toolResult(QStringLiteral("a"), QStringLiteral("{}")),
                     callingAssistant(QStringLiteral("again"), {QStringLiteral("b"), QStringLiteral("c")}),
                     toolResult(QStringLiteral("b"), QStringLiteral("{}"))};
  const auto replay = recoverableMessages(failed);
  // The user message, the call and result for "a", the bare text "again" and the closing note. The
  // result for "b" goes with its incomplete run.
  ASSERT_EQ(replay.size(), 5);
  EXPECT_EQ(replay[1].calls.size(), 1);  // the complete pair whole
  EXPECT_EQ(replay[2].callId, QStringLiteral("a"));
  EXPECT_EQ(replay[3].text, QStringLiteral("again"));
  EXPECT_TRUE(replay[3].calls.isEmpty());
  EXPECT_EQ(replay[4].role, QStringLiteral("assistant"));
  EXPECT_EQ(replay[4].text, unfinishedTurnNote(QStringLiteral("failed")));
  // Pins how the status is joined into the sentence.
  EXPECT_TRUE(replay[4].text.contains(QStringLiteral("status failed;")));

  // Repeated ids or a result for another call make a pair incomplete; an empty text is dropped.
  ConversationTurn odd = failed;
  // The first run has two results for two calls, but both calls share one id; the second has the
  // right count but the wrong id.
  odd.messages = {message("user", QStringLiteral("q")),
                  callingAssistant({}, {QStringLiteral("a"), QStringLiteral("a")}),
                  toolResult(QStringLiteral("a"), {}), toolResult(QStringLiteral("a"), {}),
                  callingAssistant({}, {QStringLiteral("x")}), toolResult(QStringLiteral("y"), {})};
  // Only the user message and the note remain.
  EXPECT_EQ(recoverableMessages(odd).size(), 2);

  ConversationTurn noUser = failed;
  // Removes the user message, after which not even the note is returned.
  noUser.messages.removeFirst();
  EXPECT_TRUE(recoverableMessages(noUser).isEmpty());
}

}  // namespace
}  // namespace cdl::assistant::fitting
