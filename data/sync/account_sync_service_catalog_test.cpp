/*
 * Runs the catalogue upload against a test platform and checks both sides: the requests that
 * arrived there and the records left in the store. Most cases add rows to a library, run a sync
 * cycle and then look at batches, bindings and the cursor; a second cycle shows what is sent again
 * and what is not. The Catalogue cases run twice, inline and through the writer worker, and must
 * give the same results. Faults and edited answers are set up before the cycle they are meant for.
 * The remaining tests check the shared rules for JSON copies, item ids and metadata keys directly.
 */
#include <gtest/gtest.h>

#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service_catalog_parts.h"
#include "tests/support/log_capture.h"
#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

// Every catalogue case runs inline on the engine's connection and through the writer worker.
struct Catalogue : ::testing::TestWithParam<bool>, test::SpaceEngineFixture {
  // The test parameter picks the form of the upload: true is the writer worker, false the inline
  // one.
  Catalogue() : test::SpaceEngineFixture(GetParam()) {}

  // The binding as the store keeps it, without the platform's random uids.
  OrderedJson plainBinding(const QString& local) {
    // The uids differ from run to run, so they are removed before a binding is compared as a
    // whole.
    OrderedJson binding = record("resource_binding", local);
    for (const char* key : {"resource_uid", "media_uid"}) binding.erase(key);
    return binding;
  }
  QString uidOf(const QString& local) {
    // Gives an empty string for a binding without a resource_uid.
    return fromStd(record("resource_binding", local).value("resource_uid", std::string()));
  }
};

// The samples include the largest unsigned and the lowest signed 64-bit integer, a fraction, a
// large exponent, an empty string and bare values at the top level.
TEST(CatalogOrdered, CopiesAnAnswerAsParsingItsTextWould) {
  for (const char* text : {R"({"b":1,"a":{"y":-2,"x":[0.5,true,null,"s"]},"c":18446744073709551615})",
                           R"([{"k":"v"},-9223372036854775808,1e300,""])", R"("text")", "0"}) {
    const Json value = Json::parse(text);
    const OrderedJson expected = OrderedJson::parse(value.dump());
    const OrderedJson copied = catalogOrdered(value);
    EXPECT_EQ(copied.dump(), expected.dump()) << text;
    // Integers keep the kind a parse gives them.
    const OrderedJson copiedLeaves = copied.flatten();
    const OrderedJson expectedLeaves = expected.flatten();
    // Equal text is not enough: a signed and an unsigned 1 print alike. The leaves are therefore
    // compared by type too, and their number first, so that no extra leaf goes unnoticed.
    ASSERT_EQ(copiedLeaves.size(), expectedLeaves.size()) << text;
    for (auto it = expectedLeaves.begin(); it != expectedLeaves.end(); ++it)
      EXPECT_EQ(copiedLeaves.at(it.key()).type(), it->type()) << text << " " << it.key();
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, Catalogue, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Worker" : "Inline"; });

// 26 rows are one more than a batch holds, so the upload must split them into 25 and 1.
TEST_P(Catalogue, RegistersUnboundResourcesInBatchesAndKeepsTheCursor) {
  bindSource();
  // The numbers are padded to two digits so that order by text and order by number agree;
  // unpadded, r10 would come before r2.
  for (int i = 0; i < 26; ++i) {
    std::optional<QString> association;
    if (i == 0) association = tmdb("movie", 603);
    if (i == 1) association = tmdb("season", 1399);
    addResource(QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')),
                QStringLiteral("\\Movies\\f%1.mkv").arg(i, 2, 10, QLatin1Char('0')),
                QStringLiteral("f%1.mkv").arg(i, 2, 10, QLatin1Char('0')), association);
  }
  std::vector<QPair<qint64, qint64>> progress;
  // Progress is there only while an upload runs, so signals without it are left out of the list.
  QObject::connect(engine.get(), &AccountSyncService::changed, [&] {
    if (auto now = engine->catalogProgress()) progress.push_back(*now);
  });
  cycle();
  EXPECT_EQ(engine->syncError(), std::nullopt);
  // Counted up to every row, one batch at a time, and gone at the end.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), qMakePair(qint64(26), qint64(26)));
  // The first batch must be counted on its own. In the worker form this holds because the first
  // answer is written without waiting for more.
  EXPECT_TRUE(std::find(progress.begin(), progress.end(), qMakePair(qint64(25), qint64(26))) !=
              progress.end());
  const QList<Json> sent = batches();
  ASSERT_EQ(sent.size(), 2);
  ASSERT_EQ(sent[0]["items"].size(), 25u);
  ASSERT_EQ(sent[1]["items"].size(), 1u);
  // The stored path \Movies\f00.mkv is sent as Movies/f00.mkv: backslashes become slashes and the
  // leading one is dropped.
  EXPECT_EQ(sent[0]["items"][0], Json::parse(R"({"sourceId":"S1","itemId":"Movies/f00.mkv",
      "generation":"initial","name":"f00.mkv","metadataKey":"tmdb:movie:603"})"));
  // A season is no metadata identity.
  EXPECT_FALSE(sent[0]["items"][1].contains("metadataKey"));
  EXPECT_EQ(sent[1]["items"][0]["itemId"], "Movies/f25.mkv");
  // The same records in both forms.
  EXPECT_EQ(plainBinding("r00"), OrderedJson::parse(R"({"local_id":"r00","media_id":"m-r00",
      "generation":"initial","item_id":"Movies/f00.mkv","locator_version":1,
      "metadata_key":"tmdb:movie:603","name":"f00.mkv","source_uid":"S1","version":1})"));
  // Looked up through the uid in the binding, so this also shows that the two records point at
  // each other.
  EXPECT_EQ(record("resource", uidOf("r25"))["item_id"], "Movies/f25.mkv");
  const OrderedJson cursor = record("catalog_cursor", "src");
  EXPECT_EQ(cursor["revision"], catalogRevision());
  EXPECT_EQ(engine->catalogProgress(), std::nullopt);

  // Nothing changed: nothing sent, the cursor as it was.
  platform().clearLog();
  // The cursor now equals the revision, which makes upToDate() true and ends the work for this
  // source before any page is read.
  cycle();
  EXPECT_TRUE(batches().isEmpty());
  EXPECT_EQ(record("catalog_cursor", "src"), cursor);
}

TEST_P(Catalogue, AnItemOverTheByteLimitGoesAlone) {
  bindSource();
  addResource("a", "a.mkv", "a.mkv");
  // The name alone has 61,000 bytes, above the 60,000 a batch may hold.
  addResource("b", "b.mkv", QString(61'000, QLatin1Char('b')));
  addResource("c", "c.mkv", "c.mkv");
  addResource("d", "d.mkv", "d.mkv");
  cycle();
  const QList<Json> sent = batches();
  // Row a is closed off when b does not fit, b travels alone, and c and d share the third batch.
  ASSERT_EQ(sent.size(), 3);
  EXPECT_EQ(sent[0]["items"].size(), 1u);
  EXPECT_EQ(sent[1]["items"].size(), 1u);
  EXPECT_EQ(sent[1]["items"][0]["itemId"], "b.mkv");
  EXPECT_EQ(sent[2]["items"].size(), 2u);
}

TEST_P(Catalogue, ARestartReidentifiesOnlyRowsWhoseKeyMoved) {
  bindSource();
  addResource("a", "Movies/a.mkv", "a.mkv", tmdb("movie", 1));
  addResource("b", "Movies/b.mkv", "b.mkv", tmdb("movie", 2));
  cycle();
  ASSERT_EQ(batches().size(), 1);
  // Kept to build a cursor that lies 9 above it, and to check that the cycle brings the cursor
  // back to it.
  const qint64 revision = catalogRevision();

  // A cursor above the library's revision starts over; bound rows with their keys send nothing.
  store().put(
      space, "catalog_cursor", "src",
      {{"binding", record("catalog_cursor", "src")["binding"]}, {"revision", revision + 9}});
  platform().clearLog();
  cycle();
  EXPECT_TRUE(batches().isEmpty());
  // All rows are read again, but a still has the key it was registered with, so no change is sent
  // for it.
  EXPECT_TRUE(received("PATCH", "/v1/data/resources/" + uidOf("a").toUtf8()).isEmpty());
  EXPECT_EQ(record("catalog_cursor", "src")["revision"], revision);

  // A new root starts over too: only b's new key is sent.
  bindSource(QStringLiteral("Movies"));
  // Only b's key moves, from 2 to 22, while the new root makes every row be looked at again.
  setAssociation("m-b", tmdb("movie", 22));
  platform().clearLog();
  cycle();
  // Both rows are bound already, so the moved key goes out as a PATCH and not in a batch.
  EXPECT_TRUE(batches().isEmpty());
  const QList<Json> patches = received("PATCH", "/v1/data/resources/" + uidOf("b").toUtf8());
  ASSERT_EQ(patches.size(), 1);
  EXPECT_EQ(patches[0]["metadataKey"], "tmdb:movie:22");
  // The base is the version stored when the row was registered; the accepted change makes it 2.
  EXPECT_EQ(patches[0]["baseVersion"], 1);
  EXPECT_TRUE(received("PATCH", "/v1/data/resources/" + uidOf("a").toUtf8()).isEmpty());
  EXPECT_EQ(record("resource_binding", "b")["metadata_key"], "tmdb:movie:22");
  EXPECT_EQ(record("resource_binding", "b")["version"], 2);
}

TEST_P(Catalogue, AVersionConflictIsSettledFromTheRemoteRecord) {
  // The number of PATCH requests expected, and the version the binding has at the end.
  struct Case {
    const char* name;
    bool remoteHasNewKey;
    int patches;
    int version;
  };
  // The first PATCH is based on version 1 and fails against 5. If the remote record already has
  // the key, its version 5 is taken over; otherwise a second PATCH based on 5 makes it 6.
  for (const Case& c : {Case{"remote already has the key", true, 1, 5},
                        Case{"only the version moved", false, 2, 6}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture, so each needs a resource of its own.
    const QString id = QString::fromLatin1(c.remoteHasNewKey ? "k" : "v");
    bindSource();
    addResource(id, id + ".mkv", id + ".mkv", tmdb("movie", 1));
    cycle();
    const QString uid = uidOf(id);
    ASSERT_FALSE(uid.isEmpty());
    // The record is changed on the platform only, so the store still holds version 1 and the next
    // PATCH runs into the conflict.
    Json remote = platform().catalogResource(space, uid);
    remote["version"] = 5;
    if (c.remoteHasNewKey) remote["metadataKey"] = "tmdb:movie:7";
    platform().setCatalogResource(space, uid, remote);
    setAssociation("m-" + id, tmdb("movie", 7));
    platform().clearLog();
    cycle();
    EXPECT_EQ(engine->syncError(), std::nullopt);
    const QList<Json> patches = received("PATCH", "/v1/data/resources/" + uid.toUtf8());
    ASSERT_EQ(patches.size(), c.patches);
    if (c.patches == 2) {
      EXPECT_EQ(patches[1]["baseVersion"], 5);
    }
    // The remote record is read once in either case, after the first PATCH was refused.
    EXPECT_EQ(received("GET", "/v1/data/resources/" + uid.toUtf8()).size(), 1);
    EXPECT_EQ(record("resource_binding", id)["metadata_key"], "tmdb:movie:7");
    EXPECT_EQ(record("resource_binding", id)["version"], c.version);
  }
}

// 30 rows make a batch of 25 that is answered and one of 5 that fails, so the failure falls in the
// middle of the upload.
TEST_P(Catalogue, AFailedBatchLeavesTheCursorAndTheNextCycleGoesOn) {
  bindSource();
  for (int i = 0; i < 30; ++i)
    addResource(QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("f%1").arg(i),
                QStringLiteral("f"));
  platform().fault("POST", "/v1/data/resources/batch", {});  // the first passes
  // Faults for the same route are used up in order, so this one meets the second batch.
  platform().fault("POST", "/v1/data/resources/batch",
                   test::PlatformFault::error(503, "service_unavailable"));
  cycle();
  EXPECT_EQ(engine->syncError(), QStringLiteral("service_unavailable"));
  // The cursor stays away although 25 rows were stored; otherwise the 5 failed rows would be
  // passed over by the next cycle.
  EXPECT_FALSE(record("catalog_cursor", "src").is_object());
  EXPECT_TRUE(record("resource_binding", "r00").is_object());
  EXPECT_FALSE(record("resource_binding", "r29").is_object());
  platform().clearLog();
  cycle();
  EXPECT_EQ(engine->syncError(), std::nullopt);
  // The rows bound before are not sent again.
  const QList<Json> sent = batches();
  ASSERT_EQ(sent.size(), 1);
  // All rows are read again for lack of a cursor, but 25 have a binding and only the other 5 are
  // sent.
  EXPECT_EQ(sent[0]["items"].size(), 5u);
  EXPECT_TRUE(record("resource_binding", "r29").is_object());
  EXPECT_EQ(record("catalog_cursor", "src")["revision"], catalogRevision());
}

TEST_P(Catalogue, WhatWasAnsweredIsStoredWhileThePlatformHoldsTheNextAnswer) {
  bindSource();
  auto id = [](int i) { return QStringLiteral("r%1").arg(i, 3, 10, QLatin1Char('0')); };
  // Four full batches, 100 rows: three are answered and the fourth is held.
  const int items = 4 * kCatalogBatchItems;
  for (int i = 0; i < items; ++i) addResource(id(i), QStringLiteral("f%1").arg(i), QStringLiteral("f"));
  test::PlatformFault answered;
  // The fault changes nothing about the answer; it only lets three requests through before the one
  // that stalls.
  answered.times = 3;
  platform().fault("POST", "/v1/data/resources/batch", answered);
  platform().fault("POST", "/v1/data/resources/batch",
                   test::PlatformFault::held(test::PlatformFault::Delivery::stallHead));
  // The cycle cannot finish while the answer is held, so it runs as a future and the test looks at
  // the store meanwhile.
  QFuture<void> cycling = engine->synchronize();
  // The last row of the third batch, 3 * 25 - 1 = 74, so r074. The batches after the first are
  // fewer than the 8 that start a write by number, so in the worker form only the elapsed time can
  // get them stored.
  const QString lastAnswered = id(3 * kCatalogBatchItems - 1);
  // No fourth answer comes until the three before it are stored and counted.
  ASSERT_TRUE(test::waitUntil(
      [&] {
        return platform().server().heldAnswers() == 1 &&
               record("resource_binding", lastAnswered).is_object() && engine->catalogProgress() &&
               engine->catalogProgress()->first == 3 * kCatalogBatchItems;
      },
      30'000));
  // r099 belongs to the held batch and must not be bound before its answer.
  EXPECT_FALSE(record("resource_binding", id(items - 1)).is_object());
  platform().releaseHeld();
  run(awaitFuture(std::move(cycling)));
  EXPECT_EQ(engine->syncError(), std::nullopt);
  EXPECT_TRUE(record("resource_binding", id(items - 1)).is_object());
  EXPECT_EQ(record("catalog_cursor", "src")["revision"], catalogRevision());
}

TEST_P(Catalogue, BatchAnswersBindByItemIdAndAShortAnswerBindsNothing) {
  bindSource();
  addResource("a", "a.mkv", "a.mkv");
  addResource("b", "b.mkv", "b.mkv");
  // The first of two answers is removed. Row b is answered properly, yet it must stay unbound too,
  // because a batch is taken whole or not at all.
  platform().onResourceBatch = [](Json& answer) { answer["items"].erase(answer["items"].begin()); };
  cycle();
  EXPECT_FALSE(record("resource_binding", "a").is_object());
  EXPECT_FALSE(record("resource_binding", "b").is_object());
  // An unmatched batch keeps the cursor back, which is why the next cycle sends both rows again.
  EXPECT_FALSE(record("catalog_cursor", "src").is_object());

  // The same two answers in reverse order: pairing by position would give a the resource of b.
  platform().onResourceBatch = [](Json& answer) {
    std::reverse(answer["items"].begin(), answer["items"].end());
  };
  cycle();
  EXPECT_EQ(record("resource_binding", "a")["item_id"], "a.mkv");
  EXPECT_EQ(record("resource_binding", "b")["item_id"], "b.mkv");
  EXPECT_EQ(record("resource", fromStd(record("resource_binding", "a")["resource_uid"]))["item_id"],
            "a.mkv");
  EXPECT_TRUE(record("catalog_cursor", "src").is_object());
}

TEST_P(Catalogue, ResourcesAnsweredUnderOneUidKeepTheLastAnswer) {
  bindSource();
  addResource("a", "a.mkv", "a.mkv");
  addResource("b", "b.mkv", "b.mkv");
  addResource("c", "c.mkv", "c.mkv");
  // Stored in key order on the writer: the answer that came last must still win.
  platform().onResourceBatch = [](Json& answer) {
    // The first and third rows get the same uid, so one resource record is written for both a and
    // c.
    const char* uids[] = {"u2", "u1", "u2"};
    for (size_t k = 0; k < answer["items"].size() && k < 3; ++k)
      answer["items"][k]["resource_uid"] = uids[k];
  };
  cycle();
  // Row c was answered after a, so its content is what remains under u2.
  EXPECT_EQ(record("resource", "u2")["item_id"], "c.mkv");
  EXPECT_EQ(record("resource", "u1")["item_id"], "b.mkv");
  // Bindings are kept by local id, so a and c each have their own although they share a resource.
  EXPECT_EQ(record("resource_binding", "a")["resource_uid"], "u2");
  EXPECT_EQ(record("resource_binding", "b")["resource_uid"], "u1");
  EXPECT_EQ(record("resource_binding", "c")["resource_uid"], "u2");
}

TEST_P(Catalogue, AResourceOutsideItsRootIsSkippedAndTheRestGoes) {
  bindSource(QStringLiteral("Movies"));
  addResource("in", "Movies/a.mkv", "a.mkv");
  addResource("out", "Other/b.mkv", "b.mkv");
  // Only lines with this text are collected, so the count below is not disturbed by other log
  // output.
  test::startLogCapture({QStringLiteral("Catalogue skips resource")});
  cycle();
  const QStringList lines = test::takeLogLines();
  test::stopLogCapture();
  EXPECT_EQ(engine->syncError(), std::nullopt);
  const QList<Json> sent = batches();
  ASSERT_EQ(sent.size(), 1);
  ASSERT_EQ(sent[0]["items"].size(), 1u);
  EXPECT_EQ(sent[0]["items"][0]["itemId"], "a.mkv");
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  // The log line must name the skipped row by its id.
  EXPECT_TRUE(lines[0].contains("out"));
  // A skipped row does not hold the cursor back, unlike a batch whose answer did not match.
  EXPECT_TRUE(record("catalog_cursor", "src").is_object());
}

TEST_P(Catalogue, TheEngineHearsOfEveryRecordTheUploadStores) {
  bindSource();
  addResource("a", "a.mkv", "a.mkv");
  addResource("b", "b.mkv", "b.mkv");
  // Without a listener the counters move; with one it is told the records themselves.
  const qint64 before = store().catalogRevision();
  cycle();
  // Two rows store a resource and a binding each, which makes 4 changes; other records may move
  // the counter further.
  EXPECT_GE(store().catalogRevision() - before, 4);
  std::vector<std::pair<std::string, std::string>> heard;
  // The data pointer can be null, so it is checked before the uid is read.
  store().setChangeListener([&](const QString&, const QString& kind, const OrderedJson* data) {
    if (data && (kind == "resource" || kind == "resource_binding"))
      heard.emplace_back(kind.toStdString(), data->value("resource_uid", std::string()));
  });
  addResource("c", "c.mkv", "c.mkv");
  cycle();
  // The listener refers to a local list, so it is removed before that list goes out of scope.
  store().setChangeListener({});
  const std::string uid = uidOf("c").toStdString();
  ASSERT_FALSE(uid.empty());
  EXPECT_NE(std::find(heard.begin(), heard.end(), std::make_pair(std::string("resource"), uid)),
            heard.end());
  EXPECT_NE(
      std::find(heard.begin(), heard.end(), std::make_pair(std::string("resource_binding"), uid)),
      heard.end());
}

// ---- the shared rules ----------------------------------------------------------------------

struct CatalogueRules : ::testing::Test, test::SpaceEngineFixture {};

TEST_F(CatalogueRules, ItemIdsRelativeToTheBindingRoot) {
  struct Case {
    const char* root;
    const char* item;
    std::optional<bool> paths;
    const char* expected;  // null: root_mapping_mismatch
  };
  // With path rules \Movies and \Movies\a.mkv become Movies and Movies/a.mkv, which leaves a.mkv.
  // The root must end at a separator, so Moviesque is not inside Movies, and an item equal to the
  // root gives an empty id.
  const Case cases[] = {
      {"\\Movies", "\\Movies\\a.mkv", true, "a.mkv"},
      {"/Movies", "/Movies/a.mkv", true, "a.mkv"},
      {"\\Movies", "\\Movies", true, ""},
      {"Movies/", "Movies/x/a.mkv", true, "x/a.mkv"},
      {"", "//a.mkv", true, "a.mkv"},
      {"", "//a.mkv", false, "//a.mkv"},
      // Without path rules a backslash is no separator.
      {"\\Movies", "\\Movies\\a.mkv", false, nullptr},
      {"\\Movies", "\\Movies/a.mkv", false, "a.mkv"},
      {"Movies", "Moviesque/a.mkv", true, nullptr},
      {"Movies", "Other/a.mkv", true, nullptr},
      // Without the flag the source's protocol decides: smb here.
      {"\\Movies", "\\Movies\\a.mkv", std::nullopt, "a.mkv"},
  };
  bindSource();
  // Each case changes the root in a copy of this record, so that source and protocol stay the same
  // throughout.
  const OrderedJson bound = record("source_binding", "src");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " | " + c.item);
    OrderedJson binding = bound;
    binding["root"] = c.root;
    if (!c.expected) {
      EXPECT_THROW(engine->canonicalItem(binding, QString::fromUtf8(c.item), c.paths),
                   RelayStateError);
      continue;
    }
    EXPECT_EQ(engine->canonicalItem(binding, QString::fromUtf8(c.item), c.paths),
              QString::fromUtf8(c.expected));
  }
  // Another protocol keeps backslashes.
  bindSource(QStringLiteral("\\Movies"), QStringLiteral("src"), QStringLiteral("S1"),
             QStringLiteral("plex"));
  // Under this protocol the root keeps its backslash, so an item written with slashes is not below
  // it. No flag is passed, so the protocol alone decides.
  EXPECT_THROW(engine->canonicalItem(record("source_binding", "src"), "/Movies/a.mkv"),
               RelayStateError);
}

TEST_F(CatalogueRules, CanonicalJsonAndMetadataKeys) {
  // Keys are sorted at every depth, capitals before small letters, while array elements keep their
  // order and null members stay.
  EXPECT_EQ(AccountSyncService::canonicalJson(
                OrderedJson::parse(R"({"b":1,"a":[{"d":null,"c":"é"}],"B":true})")),
            QStringLiteral(R"({"B":true,"a":[{"c":"é","d":null}],"b":1})"));
  // A key is provider, kind and id joined by colons, with the id given as number or text. An
  // unsuitable kind or provider, a value that is no object and text that is no JSON give no key
  // instead of an error.
  const std::pair<const char*, std::optional<QString>> keys[] = {
      {R"({"provider":"tmdb","kind":"movie","id":603})", QStringLiteral("tmdb:movie:603")},
      {R"({"provider":"imdb","kind":"episode","id":"tt1"})", QStringLiteral("imdb:episode:tt1")},
      {R"({"provider":"tvdb","kind":"series","id":7})", QStringLiteral("tvdb:series:7")},
      {R"({"provider":"tmdb","kind":"season","id":1})", std::nullopt},
      {R"({"provider":"nfo","kind":"movie","id":1})", std::nullopt},
      {R"([1,2])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, key] : keys)
    EXPECT_EQ(AccountSyncService::catalogMetadataKey(QString::fromUtf8(text)), key) << text;
  EXPECT_EQ(AccountSyncService::catalogMetadataKey(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace cdl
