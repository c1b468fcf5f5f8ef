/*
 * Adds three POST routes that create a space, recover it and replace its recovery proof. They
 * share spaceKeys_, which holds a space's key id, key backup, proof and version: create fills the
 * entry, recover compares the proof with it, and rotate changes it for a session that has a device
 * id. Create and rotate remember the request id, so sending the same request again does not apply
 * it twice.
 */
#include <QRandomGenerator>
#include <QRegularExpression>

#include "tests/support/fake_platform.h"

namespace cdl::test {

namespace {

// The anchored pattern must cover the whole text, so 42 or 44 characters fail, as do an empty
// proof and one with "=" padding.
bool recoveryProofForm(const QString& proof) {
  static const QRegularExpression form(
      QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-]{43}")));
  return form.match(proof).hasMatch();
}

// A key backup as the devices write it: {v 1, kid of the named key, n, c}.
bool recoveryBackupForm(const Json& backup, const QString& keyId) {
  // The object test comes first because value() throws on other JSON types. A missing v reads as
  // null, which is unequal to 1.
  return backup.is_object() && backup.value("v", Json()) == Json(1) &&
         platformText(backup, "kid") == keyId && !platformText(backup, "n").isEmpty() &&
         !platformText(backup, "c").isEmpty();
}

QString recoveryDeviceId() {
  // Keeps the last 12 hex digits: 1234567890abcdef gives dev_567890abcdef.
  return QStringLiteral("dev_") +
         QString::number(QRandomGenerator::global()->generate64(), 16).right(12);
}

}  // namespace

void FakePlatform::installRecoveryRoutes() {
  route("POST", "/v1/spaces/create", [this](const PlatformRequest& r) {
    const QString requestId = platformText(r.body, "requestId");
    if (requestId.isEmpty()) return PlatformAnswer::error(400, "invalid_request");
    const QString proof = platformText(r.body, "recoverySecret");
    const QString keyId = platformText(r.body, "keyId");
    const Json backup = r.body.value("keyBackup", Json());
    // Helpers of other tests create bare spaces: what is sent is checked, nothing is required.
    if ((!proof.isEmpty() && !recoveryProofForm(proof)) ||
        (!backup.is_null() && !recoveryBackupForm(backup, keyId)))
      return PlatformAnswer::error(400, "invalid_request");
    if (recoveryScript_.createdSpace) {
      // A scripted answer: the platform remembers nothing of it.
      Session& session = issue(*recoveryScript_.createdSpace, true);
      session.deviceId = recoveryDeviceId();
      return issueAnswer(session);
    }
    // The request id decides the space, so r1 leads to space_r1 on the first call and on a retry.
    const auto first = createdSessions_.constFind(requestId);
    const bool retried = first != createdSessions_.constEnd();
    const QString space = QStringLiteral("space_") + requestId;
    // Compared with the current proof: after a rotation, a retry that carries the first proof is a
    // conflict.
    if (retried && spaceKeys_.value(space).recoveryProof != proof)
      return PlatformAnswer::error(409, "request_conflict");
    // Only the first call writes the keys, so a retry cannot undo a rotation or set the version
    // back to 1.
    if (!retried) {
      spaces_.insert(space);
      SpaceKeys& keys = spaceKeys_[space];
      keys.keyId = keyId;
      keys.keyBackup = backup.is_object() ? backup : Json();
      keys.recoveryProof = proof;
      keys.recoveryVersion = 1;
    }
    const QString device = retried ? first->deviceId : recoveryDeviceId();
    Session& session = issue(space, true);
    session.deviceId = device;
    devices_[space][device] = r.body;
    // Stored after deviceId is set, because a retry takes its device from here.
    if (!retried) createdSessions_.insert(requestId, session);
    PlatformAnswer answer = issueAnswer(session);
    answer.body["deviceId"] = toStd(device);
    answer.body["recoveryVersion"] = spaceKeys_.value(space).recoveryVersion;
    return answer;
  });

  route("POST", "/v1/spaces/recover", [this](const PlatformRequest& r) {
    const QString space = platformText(r.body, "spaceId");
    const QString proof = platformText(r.body, "recoverySecret");
    if (platformText(r.body, "requestId").isEmpty() || space.isEmpty() || proof.isEmpty())
      return PlatformAnswer::error(400, "invalid_request");
    const auto keys = spaceKeys_.constFind(space);
    // An unknown space, one without a proof and a wrong proof get the same answer.
    if (!spaces_.contains(space) || keys == spaceKeys_.constEnd() ||
        keys->recoveryProof.isEmpty() || keys->recoveryProof != proof)
      return PlatformAnswer::error(403, "invalid_recovery_key");
    const Session& session = issue(space, true);
    PlatformAnswer answer = issueAnswer(session);
    answer.body["recoveryVersion"] = keys->recoveryVersion;
    if (keys->keyBackup.is_object() && !recoveryScript_.withholdKeyBackup)
      answer.body["keyBackup"] = keys->keyBackup;
    return answer;
  });

  route("POST", "/v1/spaces/recovery/rotate", [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const Session* session = std::get<Session*>(authorized);
    if (!session->space || session->deviceId.isEmpty())
      return PlatformAnswer::error(403, "sync_device_required");
    const QString requestId = platformText(r.body, "requestId");
    const QString proof = platformText(r.body, "recoverySecret");
    if (requestId.isEmpty() || !recoveryProofForm(proof))
      return PlatformAnswer::error(400, "invalid_request");
    SpaceKeys& keys = spaceKeys_[session->subject];
    // A repeat gets the first answer back before anything is changed, so the version does not rise
    // twice.
    if (keys.rotations.contains(requestId)) return PlatformAnswer{200, keys.rotations[requestId]};
    const Json backup = r.body.value("keyBackup", Json());
    if (!backup.is_null() && !recoveryBackupForm(backup, keys.keyId))
      return PlatformAnswer::error(400, "invalid_key_backup");
    // From version 1, a different proof gives 2; sending it again under a new request id leaves 2.
    // The first proof of a space that had none does not raise it.
    if (!keys.recoveryProof.isEmpty() && keys.recoveryProof != proof) ++keys.recoveryVersion;
    keys.recoveryProof = proof;
    if (backup.is_object()) keys.keyBackup = backup;
    const Json answer = {{"recoveryVersion", keys.recoveryVersion}};
    keys.rotations.insert(requestId, answer);
    return PlatformAnswer{200, answer};
  });
}

}  // namespace cdl::test
