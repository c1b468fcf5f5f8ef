/*
 * Runs SpaceModel over a real sync engine whose platform is played by the fixture, and checks both
 * what the model answers and what reached the platform. Tasks are driven to their end by `run`;
 * where a refusal is expected, `spaceModelOutcome` turns the error into the short code that
 * screens would translate. Request counts then show whether a refusal came before or after
 * anything was sent. Each test builds its own fixture, so store records, injected faults and
 * counts start afresh, while within one test the counts add up from step to step.
 */
#include "capabilities/space/space_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>

#include "core/async/timeout_error.h"
#include "core/util/format_error.h"
#include "data/configuration/configuration_database.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/space_crypto.h"
#include "data/sync/sync_space_identity.h"
#include "data/sync/sync_store.h"
#include "platform/secure_store/secure_storage.h"
#include "tests/support/keyring_session.h"
#include "tests/support/space_engine_fixture.h"

namespace cdl {
namespace {

using test::run;

// The failure code of a task's error, or "ok" when it succeeded.
template <typename T>
QString spaceModelOutcome(QCoro::Task<T> task) {
  try {
    // The task's value is dropped here, so a test that needs the value calls `run` itself.
    run(std::move(task));
  } catch (...) {
    // current_exception only has something to return inside the handler, so the code has to be
    // worked out here. Errors that failureCode does not tell apart come back as the same
    // "sync_unavailable".
    return SpaceModel::failureCode(std::current_exception());
  }
  return QStringLiteral("ok");
}

// A secure store that names every key it was asked to read.
class ReadRecordingStorage : public platform::SecureStorage {
 public:
  explicit ReadRecordingStorage(std::shared_ptr<platform::SecureStorage> inner)
      : inner_(std::move(inner)) {}
  QStringList reads;
  QCoro::Task<std::optional<QString>> read(QString key) override {
    // Noted when the read is asked for, before the inner store answers, so a read that fails or
    // finds nothing counts too.
    reads << key;
    return inner_->read(key);
  }
  QCoro::Task<void> write(QString key, QString value) override { return inner_->write(key, value); }
  QCoro::Task<void> remove(QString key) override { return inner_->remove(key); }

 private:
  std::shared_ptr<platform::SecureStorage> inner_;
};

TEST(SpaceModelOverEngine, ThePlayerReachesTheLibrarysEngineUntilItIsGone) {
  test::SpaceEngineFixture f;
  std::shared_ptr<SpaceModel> model = SpaceModel::over(*f.engine);
  EXPECT_EQ(model->sync(), f.engine.get());
  EXPECT_TRUE(model->enabled());
  // A resource the space does not know has nothing to resume from.
  EXPECT_EQ(model->begin("unbound", "s1"), std::nullopt);
  // Nothing is expected of these two calls except that an unbound resource does not make them
  // throw.
  model->sample("unbound", "s1", 1200, 60000, QStringLiteral("pause"), false);
  model->end("unbound", "s1");
  // Subtitle rules are the space's: a chosen one is this device's until it is uploaded.
  EXPECT_EQ(model->subtitleRule("r1"), std::nullopt);
  const OrderedJson rule = {{"enabled", true}, {"language", "de"}};
  run(model->saveSubtitleRule("r1", rule, true));
  EXPECT_EQ(model->subtitleRule("r1"), rule);

  // The library closed its engine: the model answers as sync off.
  f.engine->dispose();
  // Destroying the engine is what clears the model's QPointer; the model itself lives on and must
  // cope with null from here.
  f.engine.reset();
  EXPECT_EQ(model->sync(), nullptr);
  EXPECT_FALSE(model->enabled());
  EXPECT_EQ(model->begin("unbound", "s2"), std::nullopt);
  EXPECT_EQ(model->subtitleRule("unbound"), std::nullopt);
  model->sample("unbound", "s2", 1, 2, std::nullopt, true);
  // The plain getters above fall back to empty answers, but a task has a caller waiting for a
  // result, so it reports the lost engine as an error.
  EXPECT_EQ(spaceModelOutcome(model->refresh()), "account_changed");
  EXPECT_FALSE(SpaceModel::off()->enabled());
}

TEST(SpaceModel, ASnapshotKeepsItsValuesAfterTheSyncRewroteTheRecord) {
  test::SpaceEngineFixture f;
  SpaceModel model(*f.engine);
  // Writes under the same key "r1" each time, so the second call replaces the record and moves the
  // media revision instead of adding a second binding.
  auto binding = [&](const char* name) {
    f.store().put(f.space, "resource_binding", "r1",
                  OrderedJson{{"local_id", "r1"}, {"resource_uid", "U1"}, {"name", name}});
  };
  // The profile is set on the platform's side and reaches the model only through the cycle below,
  // whereas the binding is written straight into the local store.
  f.platform().syncBook(f.space).current = {{"name", "Before"}, {"tags", {"a"}}};
  binding("Old");
  f.cycle();
  const Json profile = model.spaceProfile();
  const std::optional<OrderedJson> bound = model.resourceBinding("r1");
  const auto resources = model.resources();
  ASSERT_EQ(profile.value("name", ""), "Before");
  ASSERT_TRUE(bound);
  ASSERT_EQ(resources->size(), 1u);
  // Nothing moved: the same list again, not a copy of it.
  EXPECT_EQ(model.resources(), resources);
  // What the model hands out cannot be changed in place.
  static_assert(std::is_const_v<decltype(model.spaceProfile())>);
  static_assert(std::is_const_v<std::remove_reference_t<decltype(*model.resources())>>);

  f.platform().syncBook(f.space).current = {{"name", "After"}, {"tags", {"b"}}};
  binding("New");
  f.cycle();
  EXPECT_EQ(profile.value("name", ""), "Before");
  // The nested array is checked as well as the name: a copy that shared its inner values with the
  // engine would show "b" here.
  EXPECT_EQ(profile["tags"], Json({"a"}));
  EXPECT_EQ(bound->value("name", ""), "Old");
  // The shared list is replaced, not edited, when the revision moves; this pointer keeps the old
  // list alive with its old values.
  EXPECT_EQ(resources->at(0).value("name", ""), "Old");
  EXPECT_EQ(model.spaceProfile().value("name", ""), "After");
  EXPECT_EQ(model.resourceBinding("r1")->value("name", ""), "New");
  // Compares pointers. Because `resources` still holds the old list, a new one cannot be given the
  // same address, so the comparison is reliable.
  ASSERT_NE(model.resources(), resources);
  EXPECT_EQ(model.resources()->at(0).value("name", ""), "New");
}

TEST(SpaceModel, AResourceCountOverTakenByAWriteCountsAgain) {
  test::SpaceEngineFixture f;
  SpaceModel model(*f.engine);
  auto bind = [&](const QString& id) {
    f.store().put(f.space, "resource_binding", id, OrderedJson{{"local_id", id.toStdString()}});
  };
  bind("r1");
  // The count runs aside; a binding lands before it returns, and a reader asking then is
  // turned away while the first count runs.
  QCoro::Task<void> counting = model.countResources();
  // Written on the main thread after the count began. Whether that count saw one record or two,
  // its result belongs to a revision that is no longer current.
  bind("r2");
  QCoro::Task<void> turnedAway = model.countResources();
  // The second caller is awaited first: it has to finish by itself, without a count of its own,
  // while the first is still to be awaited.
  run(std::move(turnedAway));
  run(std::move(counting));
  // knownResourceCount reads nothing, so 2 (r1 and r2) must have been stored by the first task.
  // Keeping the overtaken count would give 1, or none for the current revision.
  EXPECT_EQ(model.knownResourceCount(), 2);
}

TEST(SpaceModel, FailureCodesAreThePlatformsCodeTheStatesMessageOrUnavailable) {
  // The 403 status plays no part in the code. The FormatError's text looks like a code but is
  // still dropped, and the thrown int shows that an error not derived from std::exception is
  // handled too.
  const std::vector<std::pair<std::exception_ptr, QString>> cases = {
      {std::make_exception_ptr(RelayApiException(QStringLiteral("sync_device_required"), 403)),
       "sync_device_required"},
      {std::make_exception_ptr(RelayStateError(QStringLiteral("account_changed"))),
       "account_changed"},
      {std::make_exception_ptr(TimeoutError(QStringLiteral("the platform"))), "sync_unavailable"},
      {std::make_exception_ptr(FormatError(QStringLiteral("invalid_pairing"))), "sync_unavailable"},
      {std::make_exception_ptr(42), "sync_unavailable"},
  };
  for (const auto& [error, code] : cases) EXPECT_EQ(SpaceModel::failureCode(error), code);
}

TEST(SpaceModel, ListenersHearTheEngineInTheSameTurnUntilDisposed) {
  test::SpaceEngineFixture f;
  SpaceModel model(*f.engine);
  // A second listener on the same engine is the control: it shows that the engine went on
  // notifying after the first model was disposed.
  SpaceModel other(*f.engine);
  int heard = 0;
  int heardByOther = 0;
  QObject::connect(&model, &SpaceModel::changed, [&] { ++heard; });
  QObject::connect(&other, &SpaceModel::changed, [&] { ++heardByOther; });
  f.engine->notifyDataChanged();
  // No event loop runs between the notification and this check, so a queued signal would still
  // read 0.
  EXPECT_EQ(heard, 1);
  model.dispose();
  f.engine->notifyDataChanged();
  f.engine->disable();
  EXPECT_EQ(heard, 1);
  // One from the notification before the dispose, one from the notification after it and one from
  // disable() make 3; the disposed model stays at 1.
  EXPECT_EQ(heardByOther, 3);
  // The engine is the library's: disposing the model leaves it running.
  EXPECT_FALSE(f.engine->disposed());
}

TEST(SpaceModel, PrepareDeviceRegistersInTheCurrentAccountOnly) {
  test::SpaceEngineFixture f;
  SpaceModel model(*f.engine);
  int heard = 0;
  QObject::connect(&model, &SpaceModel::changed, [&] { ++heard; });
  EXPECT_EQ(model.deviceRole(), std::nullopt);

  // The account named is not the current one, so the refusal comes before any request, as the zero
  // count below confirms.
  EXPECT_EQ(spaceModelOutcome(model.prepareDevice(QStringLiteral("space_other"))),
            "account_changed");
  EXPECT_EQ(f.platform().count("POST", "/v1/spaces/devices/register"), 0);
  EXPECT_EQ(heard, 0);

  run(model.prepareDevice());
  EXPECT_EQ(f.platform().count("POST", "/v1/spaces/devices/register"), 1);
  EXPECT_TRUE(model.localDeviceId());
  EXPECT_EQ(model.deviceRole(), "admin");
  EXPECT_TRUE(model.spaceAdmin());
  EXPECT_EQ(heard, 1);

  // The session goes while the registration is under way: no notification.
  f.platform().fault("POST", "/v1/spaces/devices/register",
                     test::PlatformFault::held(test::PlatformFault::Delivery::stallHead));
  QCoro::Task<void> registering = model.prepareDevice();
  // Waits until the platform holds the answer, so the session is removed while the request is out
  // and not before it was sent.
  ASSERT_TRUE(test::waitUntil([&] { return f.platform().server().heldAnswers() == 1; }));
  // Takes the stored session away beneath the engine, without going through the model, so the only
  // thing that can notice is the account check after the answer.
  ConfigurationDatabase::writeSetting(f.relay.db, QStringLiteral("sync_space"),
                                      QStringLiteral("session"), nullptr);
  f.platform().releaseHeld();
  EXPECT_EQ(spaceModelOutcome(std::move(registering)), "account_changed");
  // Still the 1 from the successful registration: the platform may have answered, but the result
  // belongs to an account that is no longer current.
  EXPECT_EQ(heard, 1);
}

TEST(SpaceModel, LeavingTheSpaceForgetsItsDataAndSignsOut) {
  test::SpaceEngineFixture f;
  SpaceModel model(*f.engine);
  f.store().put(f.space, "resource_binding", "r1", OrderedJson{{"local_id", "r1"}});
  int heard = 0;
  QObject::connect(&model, &SpaceModel::changed, [&] { ++heard; });
  run(model.leaveSpace());
  EXPECT_EQ(model.accountId(), std::nullopt);
  EXPECT_FALSE(model.enabled());
  EXPECT_EQ(f.platform().count("POST", "/v1/spaces/sessions/logout"), 1);
  // Asks the store by the old space id, since the model has no account any more and would answer
  // with an empty list even if the records were left behind.
  EXPECT_TRUE(f.store().all(f.space, "resource_binding").empty());
  EXPECT_TRUE(model.resources()->empty());
  EXPECT_GE(heard, 2);  // sync off, then gone
}

TEST(SpaceModel, ARotationAskingForTheDeviceRegistersItAndRetriesOnce) {
  test::SpaceEngineFixture f;
  SpaceModel model(*f.engine);
  const QByteArray rotate = "/v1/spaces/recovery/rotate";
  const QByteArray registration = "/v1/spaces/devices/register";
  // A single refusal is set up, so the first rotation fails and the retry after registering gets
  // through: two rotations, one registration.
  f.platform().fault("POST", rotate, test::PlatformFault::error(403, "sync_device_required"));
  const QString key = run(model.rotateRecovery());
  // mid(6) cuts off "space_", leaving the UUID part that a recovery key carries between its two
  // dots.
  EXPECT_TRUE(key.startsWith(QStringLiteral("CDL1.") + f.space.mid(6) + QLatin1Char('.')))
      << key.toStdString();
  EXPECT_EQ(f.platform().count("POST", rotate), 2);
  EXPECT_EQ(f.platform().count("POST", registration), 1);

  // Refused again after registering: the second refusal is the caller's.
  f.platform().fault("POST", rotate, test::PlatformFault::error(403, "sync_device_required", 2));
  EXPECT_EQ(spaceModelOutcome(model.rotateRecovery()), "sync_device_required");
  // The counts run on from above: 2 + 2 rotations and 1 + 1 registrations. A third attempt would
  // make 5.
  EXPECT_EQ(f.platform().count("POST", rotate), 4);
  EXPECT_EQ(f.platform().count("POST", registration), 2);
}

TEST(SpaceModel, ReactivatingWithAnotherSpacesKeySendsNothing) {
  test::SpaceEngineFixture f;
  SpaceModel model(*f.engine);
  const QString otherKey =
      QStringLiteral("CDL1.0b9f6c8e-3c41-4a36-9d0e-5a7f1f2b3c4d.") + QString(43, QLatin1Char('A'));
  // No expected space is given, so the refusal rests on the key's own space differing from the
  // current account.
  EXPECT_EQ(spaceModelOutcome(model.recover(otherKey, std::nullopt, true)), "account_changed");
  EXPECT_EQ(f.platform().count("POST", "/v1/spaces/recover"), 0);
  EXPECT_EQ(SpaceModel::recoverySpaceId(otherKey),
            QStringLiteral("space_0b9f6c8e-3c41-4a36-9d0e-5a7f1f2b3c4d"));
}

TEST(SpaceModel, APairingLookedUpShowsTheSafetyCodeOfItsKey) {
  test::SpaceEngineFixture f;
  SpaceModel model(*f.engine);
  const PairingKeyPair joining = SpaceCrypto::newPairingKeyPair();
  // Plays the joining device by hand, so the code comes from the platform and the lookup can be
  // checked against a public key known here.
  const Json started = run(f.spaceSession->requestSpacePublic(
      QStringLiteral("/pairings/start"), {{"request_id", toStd(SyncStore::newId())},
                                          {"join_secret", "secret"},
                                          {"name", "Tablet"},
                                          {"platform", "windows"},
                                          {"public_key", toStd(joining.publicKey)}}));
  const QString code = fromStd(started.value("code", ""));

  const Json view = run(model.lookupPairing(code));
  EXPECT_EQ(view.value("name", ""), "Tablet");
  EXPECT_EQ(view.value("safety_code", ""), toStd(SpaceCrypto::safetyCode(joining.publicKey)));
  // A freshly made key stands for one scanned from some other device's link; it differs from the
  // key the platform names for this code.
  EXPECT_EQ(
      spaceModelOutcome(model.lookupPairing(code, SpaceCrypto::newPairingKeyPair().publicKey)),
      "pairing_key_mismatch");
  EXPECT_TRUE(SpaceModel::_pair(Json{{"code", "X"}})["safety_code"].is_null());
  // The surrounding spaces and the dash go and the letters become capitals, so " abcde-fghjk " and
  // "ABCDEFGHJK" name the same pairing.
  EXPECT_EQ(SpaceModel::pairingCode(QStringLiteral(" abcde-fghjk ")), "ABCDEFGHJK");
}

// ---- Connector binding ---------------------------------------------------------------------

const QString kConnectorCode = QStringLiteral("ABCDEFGHJK");

TEST(ConnectorApproval, OnlyTheAdminModelThatLookedItUpApproves) {
  test::SpaceEngineFixture f;
  SpaceModel model(*f.engine);
  // The registration gives this device the admin role, which approving requires.
  run(model.prepareDevice());
  auto& connector = f.platform().addConnector(kConnectorCode, "Den", "remote_access");

  const ConnectorApproval approval = run(model.lookupConnectorBinding(kConnectorCode, {}));
  EXPECT_EQ(approval.model(), &model);
  EXPECT_EQ(approval.spaceId(), f.space);
  EXPECT_EQ(approval.code(), kConnectorCode);
  EXPECT_EQ(approval.name(), "Den");
  EXPECT_FALSE(approval.wantsSpaceKey());

  SpaceModel other(*f.engine);
  // Both models share the engine, account and admin role, so the only ground for refusing is that
  // `other` did not make the approval.
  EXPECT_EQ(spaceModelOutcome(other.approveConnectorBinding(approval)), "invalid_approval");
  const OrderedJson device = *f.store().get(f.space, "meta", "device");
  OrderedJson member = device;
  member["role"] = "member";
  // Changes only the cached registration: the role is judged from this local record, so the
  // approval is refused without asking the platform.
  f.store().put(f.space, "meta", "device", member);
  EXPECT_EQ(spaceModelOutcome(model.approveConnectorBinding(approval)), "invalid_approval");
  EXPECT_EQ(connector.approvals, 0);

  f.store().put(f.space, "meta", "device", device);
  // The same approval object goes through once the role is back, so the earlier refusals did not
  // use it up.
  run(model.approveConnectorBinding(approval));
  EXPECT_EQ(connector.approvals, 1);
  EXPECT_EQ(connector.approvedBy, f.space);
  EXPECT_TRUE(connector.keyEnvelope.is_null());

  // A Connector that wants the key, but its code came without one: nothing is sent.
  auto& keyed = f.platform().addConnector(QStringLiteral("BCDEFGHJKL"), "Vault", "space_key");
  const ConnectorApproval wanting =
      run(model.lookupConnectorBinding(QStringLiteral("BCDEFGHJKL"), {}));
  EXPECT_TRUE(wanting.wantsSpaceKey());
  EXPECT_EQ(spaceModelOutcome(model.approveConnectorBinding(wanting)), "space_key_missing");
  EXPECT_EQ(keyed.approvals, 0);
  // The one request is Den's approval; the refusals before it and the one for the missing key sent
  // none.
  EXPECT_EQ(f.platform().count("POST", "/v1/remote-access/account/connector-bindings/approve"), 1);
  // A code the platform does not know is its refusal.
  EXPECT_EQ(spaceModelOutcome(model.lookupConnectorBinding(QStringLiteral("CDEFGHJKLM"), {})),
            "invalid_challenge");
}

// Against a real gnome-keyring: the space key is read only for a Connector key, and sealed only
// for a Connector that asked for it.
TEST(ConnectorApproval, TheSpaceKeyIsReadForAConnectorKeyAndSentOnlyWhenAsked) {
  // When the helper reports a rerun, this process must stop here, before it touches a keyring.
  if (test::reranInKeyringSession()) return;
  auto storage = std::make_shared<ReadRecordingStorage>(
      std::make_shared<platform::KeychainSecureStorage>(QStringLiteral("CinderluxTest")));
  test::SpaceEngineFixture f(false, storage);
  SpaceModel model(*f.engine);
  run(model.prepareDevice());
  const SpaceKey key = SpaceKey::generate();
  run(f.engine->spaces()._saveSpaceKey(f.space, key));
  const QString keyEntry = SyncSpaceIdentity::spaceKeyEntry(f.space);
  // Matches by substring, so a stored name that has more text around the entry is still counted.
  auto readsOfKey = [&] {
    return std::count_if(storage->reads.begin(), storage->reads.end(),
                         [&](const QString& read) { return read.contains(keyEntry); });
  };

  // A code without a key: the space key is never read, and a Connector that does not want it
  // is approved.
  auto& plain = f.platform().addConnector(kConnectorCode, "Den", "remote_access");
  // Taken after registering and saving the key, because those steps may have read the entry
  // already; later checks compare with this figure, not with zero.
  const qsizetype before = readsOfKey();
  const ConnectorApproval keyless = run(model.lookupConnectorBinding(kConnectorCode, {}));
  EXPECT_EQ(readsOfKey(), before);
  EXPECT_TRUE(keyless.connectorKeyAbsent());
  EXPECT_TRUE(keyless.spaceKeyAbsent());
  EXPECT_EQ(keyless.keyEnvelope(), std::nullopt);
  run(model.approveConnectorBinding(keyless));
  EXPECT_EQ(plain.approvals, 1);
  EXPECT_TRUE(plain.keyEnvelope.is_null());

  // A Connector asking for the key gets it sealed to its public key for this space.
  auto& vault = f.platform().addConnector(QStringLiteral("BCDEFGHJKL"), "Vault", "space_key");
  const ConnectorApproval sealed =
      run(model.lookupConnectorBinding(QStringLiteral("BCDEFGHJKL"), vault.publicKey()));
  EXPECT_GT(readsOfKey(), before);
  EXPECT_FALSE(sealed.connectorKeyAbsent());
  EXPECT_FALSE(sealed.spaceKeyAbsent());
  ASSERT_TRUE(sealed.keyEnvelope());
  run(model.approveConnectorBinding(sealed));
  ASSERT_EQ(vault.approvals, 1);
  ASSERT_TRUE(vault.keyEnvelope.is_object());
  // Opening with the Connector's seed gives back the very key saved above, while the next line
  // shows that the envelope is bound to its space: the same seed fails under another space id.
  EXPECT_EQ(SpaceCrypto::openEnvelope(vault.keyEnvelope, vault.seed, f.space), key);
  EXPECT_ANY_THROW(SpaceCrypto::openEnvelope(vault.keyEnvelope, vault.seed, "space_other"));

  // A Connector that did not ask gets no key, though its link carried a public key.
  auto& relay = f.platform().addConnector(QStringLiteral("CDEFGHJKLM"), "Relay", "remote_access");
  const ConnectorApproval unasked =
      run(model.lookupConnectorBinding(QStringLiteral("CDEFGHJKLM"), relay.publicKey()));
  run(model.approveConnectorBinding(unasked));
  EXPECT_EQ(relay.approvals, 1);
  // The lookup had both keys at hand, so it is the Connector's purpose, not a missing key, that
  // keeps the envelope out of the request.
  EXPECT_TRUE(relay.keyEnvelope.is_null());

  // Wanting the key on a device without it: nothing is sent.
  run(f.engine->spaces()._forgetSpaceKey(f.space));
  auto& late = f.platform().addConnector(QStringLiteral("DEFGHJKLMN"), "Late", "space_key");
  const ConnectorApproval missing =
      run(model.lookupConnectorBinding(QStringLiteral("DEFGHJKLMN"), late.publicKey()));
  // The Connector's public key was given this time, so the flag reports that the device has no
  // space key, unlike the keyless lookup above, where it was not looked for.
  EXPECT_TRUE(missing.spaceKeyAbsent());
  EXPECT_EQ(spaceModelOutcome(model.approveConnectorBinding(missing)), "space_key_missing");
  EXPECT_EQ(late.approvals, 0);
}

}  // namespace
}  // namespace cdl
