/*
 * Checks how codes and links are parsed, then drives pairings between an approving and a joining
 * identity over a fake platform. The usual order is start on the joiner, approve with its code,
 * then claim; the tests depart from it with failing or held requests, expired pairings and foreign
 * keys. Results are read from the platform's request log, the joiner's settings and its secure
 * store. Each pairing test builds its own PairingRig, so nothing carries over between tests.
 * Logged bodies have camelCase names, such as joinSecret where the code wrote join_secret.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "core/util/format_error.h"
#include "data/configuration/configuration_database.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/device_descriptor.h"
#include "data/sync/sync_space_identity.h"
#include "tests/support/keyring_session.h"
#include "tests/support/relay_fixture.h"

namespace cdl {
namespace {

using test::PlatformFault;
using test::run;

// Two homes against one fake platform: the approver, a device of a new space, and the joining
// device with a configuration database and a secure store of its own (the given one, else one
// in memory).
struct PairingRig {
  // The order of these members matters, since each initialiser uses earlier ones: the client needs
  // the fixture, the space needs the client. Destruction runs backwards, so the joiner goes before
  // its client, database and directory.
  test::RelayFixture fixture;
  std::unique_ptr<RelaySubscription> approverClient = fixture.client(QStringLiteral("sync_space"));
  QString space = fixture.createSpace(*approverClient);
  SyncSpaceIdentity approver{fixture.db, approverClient.get(),
                             SystemSourceSecureStore(fixture.secure)};
  QTemporaryDir joinerDir = test::makeTempDir();
  sql::Database joinerDb = ConfigurationDatabase::openAt(joinerDir.path());
  std::shared_ptr<platform::SecureStorage> joinerStorage;
  std::unique_ptr<RelaySubscription> joinerClient;
  std::unique_ptr<SyncSpaceIdentity> joiner;

  // The joiner's client and identity are created in the body because their options must first be
  // pointed at joinerStorage.
  explicit PairingRig(std::shared_ptr<platform::SecureStorage> storage = {})
      : joinerStorage(storage ? storage : std::make_shared<platform::MemorySecureStorage>()) {
    RelayOptions options = fixture.options(QStringLiteral("sync_space"));
    // Replaces the fixture's store, which the approver uses. With a shared one, a key saved by the
    // approver could pass for one the joiner received.
    options.secureStorage = joinerStorage;
    joinerClient = std::make_unique<RelaySubscription>(joinerDb, options);
    joiner = std::make_unique<SyncSpaceIdentity>(joinerDb, joinerClient.get(),
                                                 SystemSourceSecureStore(joinerStorage));
  }

  test::FakePlatform& platform() { return fixture.platform; }
  // Without this call the approver has no space key to seal, and its approvals carry no envelope.
  SpaceKey giveApproverAKey() {
    const SpaceKey key = SpaceKey::generate();
    run(approver._saveSpaceKey(space, key));
    return key;
  }
  // Reads the joiner's store directly, past the identity, so a test can see whether a secret was
  // really removed; nullopt means that it is gone.
  std::optional<QString> joinerEntry(const QString& name) {
    return run(SystemSourceSecureStore(joinerStorage).read(name));
  }
  std::optional<SpaceKey> joinerKey() { return run(joiner->spaceKey(space)); }
  // Returns the raw setting, which is null after the pairing records were cleared.
  Json joinerOp(const char* key) {
    return ConfigurationDatabase::readSetting(
        joinerDb, QString::fromLatin1(SyncSpaceIdentity::kOperationsNamespace),
        QString::fromLatin1(key));
  }
  // Bodies come in the order of the log, so index 0 is the first request and last() the newest.
  // Requests answered with a fault are counted too.
  QList<Json> sent(const QByteArray& path) const {
    QList<Json> bodies;
    for (const test::PlatformRequest& r : fixture.platform.log())
      if (r.path == path) bodies.append(r.body);
    return bodies;
  }
  static QByteArray route(const char* tail) {
    return QByteArray("/v1/spaces/devices/pairings/") + tail;
  }
  // The joiner's start, the approver's approval into the group, and the claim.
  Json startAndApprove(bool keyOnly = false, const QString& group = QStringLiteral("default"),
                       std::optional<QString> name = std::nullopt) {
    // Stops after the approval and returns the joiner's record, so that each caller can run the
    // claim under its own conditions.
    const Json pairing = run(joiner->startPairing(keyOnly));
    const QString code = fromStd(pairing["code"].get<std::string>());
    // The approver takes the public key from the lookup, so an envelope is sealed to the key the
    // platform passed on from the joiner's start.
    const Json found = run(approver.lookup(code));
    run(approver.approve(code, jsonString(found, "public_key"), group, name));
    return pairing;
  }
  // Gives the joiner a session of the space of its own, as a paired device lacking the key.
  void joinerJoinsWithoutKey() {
    // The platform issues this session directly, without a pairing, so no envelope is involved and
    // the joiner's store gains no space key.
    const test::FakePlatform::Session& session = fixture.platform.issue(space, true);
    run(joinerClient->adoptSpaceSession({{"identityType", "sync-space"},
                                         {"userId", toStd(space)},
                                         {"accessToken", toStd(session.access)},
                                         {"refreshToken", toStd(session.refresh)},
                                         {"expiresIn", 900}}));
  }
};

// Returns the message of the expected exception type. Another type escapes and fails the test, and
// the text for no failure cannot equal an expected message, so a missing exception fails the
// comparison.
template <typename E>
QString pairingFailure(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& error) {
    return QString::fromUtf8(error.what());
  }
  return QStringLiteral("(no failure)");
}

// Lets a test hold a running claim and look at its result later: the optional stays empty until
// the claim has finished. The identity and the optional must both outlive the task.
QCoro::Task<void> claimInto(SyncSpaceIdentity& identity, std::optional<bool>* claimed) {
  QCoro::Task<bool> claiming = identity.claimPairing();
  *claimed = co_await std::move(claiming);
}

TEST(PairingCode, NormalisesCodesAndLinksAndRefusesAnythingElse) {
  const QString key(43, QLatin1Char('k'));
  struct Case {
    QString text;
    QString code;  // empty: "invalid_pairing"
  };
  // The refused texts cover the four excluded symbols, nine and eleven characters, and a link
  // without a code. The link to another host is not taken as a pairing link, so its whole text is
  // read as a code and fails with 33 characters.
  const Case cases[] = {
      {" abcde-fghjk ", "ABCDEFGHJK"},
      {"ABC DE\tFG-HJK", "ABCDEFGHJK"},
      {"cinderlux://sync-pair?code=abcde-fghjk", "ABCDEFGHJK"},
      {"CinderLux://Sync-Pair?code=ABCDEFGHJK&k=" + key, "ABCDEFGHJK"},
      {"  cinderlux://sync-pair?k=" + key + "&code=23456-789zz ", "23456789ZZ"},
      {"ABCDEFGHJI", ""},
      {"ABCDEFGHJO", ""},
      {"ABCDEFGHJ0", ""},
      {"ABCDEFGHJ1", ""},
      {"ABCDEFGHJ", ""},
      {"ABCDEFGHJKL", ""},
      {"cinderlux://sync-pair?k=" + key, ""},
      {"cinderlux://other?code=ABCDEFGHJK", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    if (c.code.isEmpty()) {
      EXPECT_EQ(pairingFailure<FormatError>([&] { SyncSpaceIdentity::pairingCode(c.text); }),
                "invalid_pairing")
          << c.text.toStdString();
    } else {
      EXPECT_EQ(SyncSpaceIdentity::pairingCode(c.text), c.code) << c.text.toStdString();
    }
  }

  EXPECT_EQ(SyncSpaceIdentity::pairingQr(" abcde-fghjk ", key),
            "cinderlux://sync-pair?code=ABCDEFGHJK&k=" + key);
  EXPECT_EQ(SyncSpaceIdentity::pairingQr("abcdefghjk"), "cinderlux://sync-pair?code=ABCDEFGHJK");
  // Building a link applies the same code check as reading one, so a code containing a 1 is
  // refused here as well.
  EXPECT_THROW(SyncSpaceIdentity::pairingQr("ABCDEFGHJ1"), FormatError);

  const QString link = SyncSpaceIdentity::pairingQr("ABCDEFGHJK", key);
  EXPECT_EQ(SyncSpaceIdentity::pairingKey(link), key);
  // Raising the whole link to upper case shows that scheme and host ignore case while the key
  // keeps the case it is given. The item name has to be put back to k because it is matched
  // exactly.
  EXPECT_EQ(SyncSpaceIdentity::pairingKey(" " + link.toUpper().replace("K=", "k=") + " "),
            key.toUpper());
  EXPECT_EQ(SyncSpaceIdentity::pairingKey("ABCDEFGHJK"), std::nullopt);
  EXPECT_EQ(SyncSpaceIdentity::pairingKey("cinderlux://sync-pair?code=ABCDEFGHJK"), std::nullopt);
  // The two malformed keys differ in kind: this one is a character short, and the next has the
  // right 43 characters but ends in a plus sign, which is outside the alphabet.
  EXPECT_EQ(SyncSpaceIdentity::pairingKey(SyncSpaceIdentity::pairingQr("ABCDEFGHJK", key.left(42))),
            std::nullopt);
  EXPECT_EQ(SyncSpaceIdentity::pairingKey(
                SyncSpaceIdentity::pairingQr("ABCDEFGHJK", key.left(42) + QLatin1Char('+'))),
            std::nullopt);

  DeviceDescriptor device;
  // One unit over the limit: 81 characters are cut to 80, while the short name below passes
  // unchanged.
  device.name = QString(81, QLatin1Char('n'));
  EXPECT_EQ(SyncSpaceIdentity::_pairingName(device), QString(80, QLatin1Char('n')));
  device.name = QStringLiteral("Den");
  EXPECT_EQ(SyncSpaceIdentity::_pairingName(device), "Den");
  EXPECT_EQ(SyncSpaceIdentity::_pairingKeyRef("r1"), "cdl.sync-space.pairing-key.r1");
}

TEST(PairingStart, AValidPairingIsShownAgainAndAFailedStartIsRetriedUnchanged) {
  PairingRig rig;
  // The fault answers the first start and is then used up, so the second start reaches the
  // platform normally.
  rig.platform().fault("POST", PairingRig::route("start"),
                       PlatformFault::error(503, "unavailable"));
  EXPECT_THROW(run(rig.joiner->startPairing()), RelayApiException);
  const Json pairing = run(rig.joiner->startPairing());
  // The pairing is still valid and of the same mode, so this call answers from the stored record.
  // That is why the log below holds two starts after three calls.
  const Json again = run(rig.joiner->startPairing());
  EXPECT_EQ(again, pairing);

  const QList<Json> starts = rig.sent(PairingRig::route("start"));
  ASSERT_EQ(starts.size(), 2);
  // Equal bodies mean that the request id, the join secret and the public key of the failed start
  // were all used again.
  EXPECT_EQ(starts[1], starts[0]);
  const Json& body = starts[0];
  const QString requestId = fromStd(body["requestId"].get<std::string>());
  const DeviceDescriptor& device = DeviceDescriptor::current();
  EXPECT_EQ(body["name"], toStd(SyncSpaceIdentity::_pairingName(device)));
  EXPECT_EQ(body["platform"], toStd(device.platform));
  EXPECT_EQ(body["joinSecret"].get<std::string>().size(), 43u);

  // The record: the answer with the secrets' references, the key and the mode.
  EXPECT_EQ(rig.joinerOp("pairing"), pairing);
  EXPECT_EQ(pairing["key_only"], false);
  EXPECT_EQ(pairing["public_key"], body["publicKey"]);
  EXPECT_EQ(pairing["ref"], toStd(SyncSpaceIdentity::secretReference("join", requestId)));
  EXPECT_EQ(pairing["key_ref"], toStd(SyncSpaceIdentity::_pairingKeyRef(requestId)));
  EXPECT_TRUE(pairing["pairing_id"].is_string());
  EXPECT_TRUE(pairing["expiresAt"].is_number_integer());
  EXPECT_EQ(rig.joinerEntry(fromStd(pairing["ref"].get<std::string>())),
            fromStd(body["joinSecret"].get<std::string>()));
  const std::optional<QString> seed =
      rig.joinerEntry(fromStd(pairing["key_ref"].get<std::string>()));
  ASSERT_TRUE(seed);
  // Deriving the key pair again from the stored seed must give the public key that was sent;
  // otherwise the joiner could not open an envelope sealed to it.
  EXPECT_EQ(SpaceCrypto::pairingKeyPairFromSeed(SpaceCrypto::decode(*seed)).publicKey,
            fromStd(body["publicKey"].get<std::string>()));

  // A device of a space pairs only for its key.
  EXPECT_EQ(pairingFailure<RelayStateError>([&] { run(rig.approver.startPairing()); }),
            "sync_space_already_connected");
}

TEST(PairingStart, AnExpiredPairingGoesWithItsSecretsAndItsSuccessorSurvivesAFailedStart) {
  PairingRig rig;
  // A negative validity makes the platform's expiresAt lie one second in the past, so the pairing
  // has expired as soon as it is stored.
  rig.platform().pairings().validityMs = -1000;
  const Json expired = run(rig.joiner->startPairing());
  rig.platform().pairings().validityMs = 300'000;
  // The fault hits the start that replaces the expired pairing. The old record and secrets must be
  // gone even though no new pairing came of it.
  rig.platform().fault("POST", PairingRig::route("start"),
                       PlatformFault::error(503, "unavailable"));
  EXPECT_THROW(run(rig.joiner->startPairing()), RelayApiException);
  EXPECT_FALSE(rig.joinerEntry(fromStd(expired["ref"].get<std::string>())));
  EXPECT_FALSE(rig.joinerEntry(fromStd(expired["key_ref"].get<std::string>())));
  EXPECT_TRUE(rig.joinerOp("pairing").is_null());

  const Json fresh = run(rig.joiner->startPairing());
  const QList<Json> starts = rig.sent(PairingRig::route("start"));
  // The three starts are the expired one, the failed one and its retry. The second has a new
  // request id and key, and the third repeats the second exactly.
  ASSERT_EQ(starts.size(), 3);
  EXPECT_NE(starts[1]["requestId"], starts[0]["requestId"]);
  EXPECT_NE(starts[1]["publicKey"], starts[0]["publicKey"]);
  EXPECT_EQ(starts[2], starts[1]);
  EXPECT_NE(fresh["pairing_id"], expired["pairing_id"]);
}

TEST(PairingClaim, AnApprovalCarriesTheKeyIntoANewGroupAndTheClaimAdoptsTheSpace) {
  PairingRig rig;
  const SpaceKey key = rig.giveApproverAKey();
  const Json pairing = run(rig.joiner->startPairing());
  const QString code = fromStd(pairing["code"].get<std::string>());

  // Not approved yet: nothing changes.
  EXPECT_FALSE(run(rig.joiner->claimPairing()));
  // A claim answered as pending returns false and must leave the record as it was, since the next
  // claim needs it.
  EXPECT_EQ(rig.joinerOp("pairing"), pairing);
  EXPECT_FALSE(rig.joinerClient->userId());

  // Imitates careless typing: ABCDEFGHJK becomes "abcde - FGHJK". The lookup and the approval must
  // both send the bare code in capitals.
  const QString typed = code.toLower().left(5) + QStringLiteral(" - ") + code.mid(5);
  const Json found = run(rig.approver.lookup(typed));
  EXPECT_EQ(rig.sent(PairingRig::route("lookup")).last(), Json({{"code", toStd(code)}}));
  EXPECT_EQ(found["public_key"], pairing["public_key"]);
  EXPECT_EQ(found["name"], toStd(SyncSpaceIdentity::_pairingName(DeviceDescriptor::current())));
  // Both devices compute the same safety code from the key each holds.
  EXPECT_EQ(SpaceCrypto::safetyCode(fromStd(found["public_key"].get<std::string>())),
            SpaceCrypto::safetyCode(fromStd(pairing["public_key"].get<std::string>())));

  run(rig.approver.approve(typed, jsonString(found, "public_key"), "kids", QStringLiteral("Kids")));
  const Json approval = rig.sent(PairingRig::route("approve")).last();
  EXPECT_EQ(approval["code"], toStd(code));
  EXPECT_EQ(approval["watchGroupId"], "kids");
  EXPECT_EQ(approval["watchGroupName"], "Kids");
  EXPECT_TRUE(approval["keyEnvelope"].is_object());

  EXPECT_TRUE(run(rig.joiner->claimPairing()));
  // The claim proves itself with the join secret that the start had announced, read back from the
  // secure store through the record's reference.
  EXPECT_EQ(rig.sent(PairingRig::route("claim")).last(),
            Json({{"pairingId", pairing["pairing_id"]},
                  {"joinSecret", rig.sent(PairingRig::route("start"))[0]["joinSecret"]}}));
  EXPECT_EQ(rig.joinerClient->userId(), rig.space);
  EXPECT_EQ(rig.joinerKey(), key);
  const Json session = ConfigurationDatabase::readSetting(rig.joinerDb, "sync_space", "session");
  EXPECT_EQ(session["userId"], toStd(rig.space));
  EXPECT_FALSE(session.contains("key_envelope"));
  EXPECT_TRUE(rig.joinerOp("pairing").is_null());
  EXPECT_TRUE(rig.joinerOp("join").is_null());
  EXPECT_FALSE(rig.joinerEntry(fromStd(pairing["ref"].get<std::string>())));
  EXPECT_FALSE(rig.joinerEntry(fromStd(pairing["key_ref"].get<std::string>())));

  // The new device is in the new group, and registering keeps it there.
  const test::FakePlatform::SyncBook& book = rig.platform().syncBook(rig.space);
  const Json kids = {{"watchGroupId", "kids"}, {"name", "Kids"}};
  EXPECT_NE(std::find(book.watchGroups.begin(), book.watchGroups.end(), kids),
            book.watchGroups.end());
  // Counted after the claim and before the registration. An equal count afterwards shows that the
  // claim had already entered the device and that registering updated that entry instead of adding
  // another.
  const auto devices = book.devices.size();
  const Json registered = run(rig.joinerClient->requestAccount(
      QStringLiteral("/v1/spaces/devices/register"), rig.space, "POST",
      Json{{"mutation_id", toStd(relayRandomId())},
           {"install_id", toStd(rig.joinerClient->installId())},
           {"name", "Den"}}));
  EXPECT_EQ(registered["watch_group_id"], "kids");
  EXPECT_EQ(registered["role"], "member");
  EXPECT_EQ(book.devices.size(), devices);
  EXPECT_EQ(book.devices.value(fromStd(registered["device_id"].get<std::string>()))["name"], "Den");
}

// The approver was given no space key, so the approval is sent without an envelope. The joiner
// still adopts the space and simply has no key for it.
TEST(PairingClaim, AnApprovalWithoutAKeyCarriesNoEnvelopeAndTheClaimStoresNone) {
  PairingRig rig;
  rig.startAndApprove();
  EXPECT_FALSE(rig.sent(PairingRig::route("approve")).last().contains("keyEnvelope"));
  EXPECT_TRUE(run(rig.joiner->claimPairing()));
  EXPECT_EQ(rig.joinerClient->userId(), rig.space);
  EXPECT_FALSE(rig.joinerKey());
}

// The claim throws while opening the envelope, which comes before the session is adopted. The test
// checks that this order leaves the joiner without a user or key and its pairing record unchanged.
TEST(PairingClaim, AnEnvelopeThatDoesNotOpenStoresNoSessionAndKeepsThePairing) {
  PairingRig rig;
  rig.giveApproverAKey();
  const Json pairing = run(rig.joiner->startPairing());
  // Sealed to a key other than the joiner's, as a platform swapping keys would have it.
  run(rig.approver.approve(fromStd(pairing["code"].get<std::string>()),
                           SpaceCrypto::newPairingKeyPair().publicKey, QStringLiteral("default")));
  EXPECT_THROW(run(rig.joiner->claimPairing()), SpaceCryptoError);
  EXPECT_FALSE(rig.joinerClient->userId());
  EXPECT_FALSE(rig.joinerKey());
  EXPECT_EQ(rig.joinerOp("pairing"), pairing);
}

TEST(PairingClaim, AClaimAnsweredAfterACancelKeepsNothing) {
  PairingRig rig;
  rig.giveApproverAKey();
  const Json pairing = rig.startAndApprove();
  // The platform receives the claim but holds back its answer until releaseHeld, which opens a gap
  // for the cancel.
  rig.platform().fault("POST", PairingRig::route("claim"),
                       PlatformFault::held(PlatformFault::Delivery::stallHead));
  // Declared before the task because the coroutine writes its result through this address.
  std::optional<bool> claimed;
  QCoro::Task<void> claim = claimInto(*rig.joiner, &claimed);
  // The cancel must not start before the claim has reached the platform; otherwise the claim could
  // find no record and return without sending anything.
  ASSERT_TRUE(test::waitUntil([&] { return rig.sent(PairingRig::route("claim")).size() == 1; }));
  // The cancel forgets the pairing at once; its request waits for the claim's turn.
  QCoro::Task<void> cancel = rig.joiner->cancelPairing();
  EXPECT_TRUE(rig.joinerOp("pairing").is_null());
  rig.platform().releaseHeld();
  run(std::move(claim));
  // The answer did carry an approval and an envelope, but the claim reads the record again after
  // it arrives, finds none and returns false without storing anything.
  EXPECT_EQ(claimed, false);
  // The platform had handed the pairing out already, so it refuses the cancel.
  EXPECT_TRUE(pairingFailure<RelayApiException>([&] {
                run(std::move(cancel));
              }).contains("pairing_claimed"));
  EXPECT_FALSE(rig.joinerClient->userId());
  EXPECT_FALSE(rig.joinerKey());
  EXPECT_TRUE(rig.joinerOp("join").is_null());
  // Both secrets are gone although the platform refused the cancel: the seed is deleted before
  // that request and the join secret after it, whatever the outcome.
  EXPECT_FALSE(rig.joinerEntry(fromStd(pairing["ref"].get<std::string>())));
  EXPECT_FALSE(rig.joinerEntry(fromStd(pairing["key_ref"].get<std::string>())));
  EXPECT_FALSE(run(rig.joiner->claimPairing()));
}

TEST(PairingClaim, APendingPairingOfTheOtherModeIsReplacedSoAKeyOnlyClaimChecksItsSpace) {
  PairingRig rig;
  const SpaceKey key = rig.giveApproverAKey();
  const Json normal = run(rig.joiner->startPairing());
  // The first pairing is still valid but of the other mode, so this start cancels it at the
  // platform and asks for a new one instead of showing it again.
  const Json keyOnly = run(rig.joiner->startPairing(true));
  EXPECT_EQ(keyOnly["key_only"], true);
  EXPECT_NE(keyOnly["pairing_id"], normal["pairing_id"]);
  ASSERT_EQ(rig.sent(PairingRig::route("cancel")).size(), 1);
  EXPECT_EQ(rig.sent(PairingRig::route("cancel"))[0]["pairingId"], normal["pairing_id"]);
  const QList<Json> starts = rig.sent(PairingRig::route("start"));
  ASSERT_EQ(starts.size(), 2);
  // Cancelling cleared the join record as well, so the second start has a request id of its own.
  EXPECT_NE(starts[1]["requestId"], starts[0]["requestId"]);
  EXPECT_FALSE(rig.joinerEntry(fromStd(normal["ref"].get<std::string>())));

  // This device is in no space: a key-only approval of the space is not for it.
  const QString code = fromStd(keyOnly["code"].get<std::string>());
  run(rig.approver.approve(code, jsonString(keyOnly, "public_key"), "default"));
  EXPECT_EQ(pairingFailure<RelayStateError>([&] { run(rig.joiner->claimPairing()); }),
            "pairing_space_mismatch");
  EXPECT_FALSE(rig.joinerClient->userId());
  EXPECT_FALSE(rig.joinerKey());
  EXPECT_TRUE(rig.joinerOp("pairing").is_null());
  // The second cancel comes from the refused claim, which drops the mismatched pairing before it
  // throws.
  EXPECT_EQ(rig.sent(PairingRig::route("cancel")).size(), 2);

  // A device of the space without its key receives it and stays in its space.
  rig.joinerJoinsWithoutKey();
  // The joiner now has a session of the approver's space, so the user check of a key-only claim
  // passes and the key is saved.
  rig.startAndApprove(true);
  EXPECT_TRUE(run(rig.joiner->claimPairing()));
  EXPECT_EQ(rig.joinerClient->userId(), rig.space);
  EXPECT_EQ(rig.joinerKey(), key);
}

TEST(PairingLookup, AKeyFromAScanOrTheLinkMustBeThePlatformsOrNothingIsApproved) {
  PairingRig rig;
  rig.giveApproverAKey();
  const Json pairing = run(rig.joiner->startPairing());
  const QString code = fromStd(pairing["code"].get<std::string>());
  const QString joinerKey = fromStd(pairing["public_key"].get<std::string>());
  const QString otherKey = SpaceCrypto::newPairingKeyPair().publicKey;

  // The lookup itself succeeds at the platform; the mismatch is found by comparing its answer with
  // the scanned key.
  EXPECT_EQ(pairingFailure<RelayStateError>([&] { run(rig.approver.lookup(code, otherKey)); }),
            "pairing_key_mismatch");
  const QString swapped = SyncSpaceIdentity::pairingQr(code, otherKey);
  EXPECT_EQ(pairingFailure<RelayStateError>([&] { run(rig.approver.lookup(swapped)); }),
            "pairing_key_mismatch");
  // The swapped link names another key than the one passed in, so the approval is refused before
  // it is sent.
  EXPECT_EQ(pairingFailure<RelayStateError>(
                [&] { run(rig.approver.approve(swapped, joinerKey, QStringLiteral("default"))); }),
            "pairing_key_mismatch");
  EXPECT_EQ(pairingFailure<FormatError>([&] { run(rig.approver.lookup("ABCDEFGHJ1")); }),
            "invalid_pairing");
  // Two lookups reached the platform, the scanned one and the linked one. The invalid code was
  // refused while it was parsed and sent nothing.
  EXPECT_EQ(rig.sent(PairingRig::route("lookup")).size(), 2);
  EXPECT_TRUE(rig.sent(PairingRig::route("approve")).isEmpty());

  // With the joiner's own key in both the link and the scan, the same steps pass and the claim
  // completes.
  const QString link = SyncSpaceIdentity::pairingQr(code, joinerKey);
  EXPECT_EQ(run(rig.approver.lookup(link, joinerKey))["public_key"], toStd(joinerKey));
  run(rig.approver.approve(link, joinerKey, QStringLiteral("default")));
  EXPECT_TRUE(run(rig.joiner->claimPairing()));
}

// The seed and the join secret live in the real keyring and never in the settings files.
TEST(PairingKeyring, SecretsOfAPairingLiveOnlyInTheKeyring) {
  // Outside a keyring session the test runs itself again inside one and judges that run. The exit
  // code alone is not enough, since a run whose filter matches no test also ends with 0, so the
  // output must report one passed test.
  if (!test::inKeyringSession()) {
    QByteArray output;
    EXPECT_EQ(test::runInKeyringSession(QStringLiteral("PairingKeyring.*"), &output), 0)
        << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return;
  }
  // The given storage serves the joiner, so its join secret and seed go through the real keyring
  // while the rest of the rig stays the same.
  PairingRig rig(
      std::make_shared<platform::KeychainSecureStorage>(QStringLiteral("CinderluxTest")));
  const SpaceKey key = rig.giveApproverAKey();
  const Json pairing = rig.startAndApprove();
  const Json start = rig.sent(PairingRig::route("start"))[0];
  const QByteArray secret = QByteArray::fromStdString(start["joinSecret"].get<std::string>());
  const std::optional<QString> seed =
      rig.joinerEntry(fromStd(pairing["key_ref"].get<std::string>()));
  ASSERT_TRUE(seed);
  const QString file = rig.joinerDir.path() + QLatin1Char('/') + ConfigurationDatabase::kFileName;
  // SQLite in write-ahead mode can keep recent commits in the -wal file, so searching the database
  // file alone could miss a secret just written. A file that does not exist is skipped.
  for (const char* suffix : {"", "-wal"}) {
    QFile f(file + QString::fromLatin1(suffix));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QByteArray bytes = f.readAll();
    EXPECT_FALSE(bytes.contains(secret)) << suffix;
    // The seed is searched for in its encoded text form, exactly as the keyring returned it.
    EXPECT_FALSE(bytes.contains(seed->toUtf8())) << suffix;
  }
  EXPECT_TRUE(run(rig.joiner->claimPairing()));
  EXPECT_EQ(rig.joinerKey(), key);
  // Completing the claim also removes the seed from the real keyring, so no entry of this
  // pairing's key pair is left behind.
  EXPECT_FALSE(rig.joinerEntry(fromStd(pairing["key_ref"].get<std::string>())));
}

}  // namespace
}  // namespace cdl
