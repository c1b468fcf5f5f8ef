// The fake platform's device pairing routes.
#include <QDateTime>
#include <QRandomGenerator>
#include <cstring>

#include "tests/support/fake_platform.h"

namespace cdl::test {

namespace {

// The upper bound of bounded() is exclusive, so the index stays within the alphabet and never
// reaches its terminating zero.
QString pairingSymbols(const char* alphabet, int count) {
  const int size = int(std::strlen(alphabet));
  QString out;
  for (int i = 0; i < count; ++i)
    out.append(QLatin1Char(alphabet[QRandomGenerator::global()->bounded(size)]));
  return out;
}

QString pairingHex(int count) { return pairingSymbols("0123456789abcdef", count); }

}  // namespace

// Expiry is both set and tested through this clock, so moving the offset forward makes a pairing
// expire without waiting.
qint64 FakePlatform::PairingBook::now() const {
  return QDateTime::currentMSecsSinceEpoch() + clockOffsetMs;
}

// Finds a pairing in whatever state it is, cancelled or expired included; the caller has to check.
// The pointer leads into the stored pairings, so changes made through it last.
FakePlatform::Pairing* FakePlatform::PairingBook::byCode(const QString& code) {
  for (Pairing& pairing : pairings)
    if (pairing.code == code) return &pairing;
  return nullptr;
}

void FakePlatform::installPairingRoutes() {
  // The joining device's routes carry no session: the pairing id and its join secret.
  auto joining = [this](const PlatformRequest& r) -> std::variant<Pairing*, PlatformAnswer> {
    // The id is checked before the secret, and the state not at all: each route decides which
    // states it accepts.
    auto it = pairings_.pairings.find(platformText(r.body, "pairingId"));
    if (it == pairings_.pairings.end()) return PlatformAnswer::error(404, "pairing_not_found");
    if (it->joinSecret != platformText(r.body, "joinSecret"))
      return PlatformAnswer::error(403, "invalid_join_secret");
    return &*it;
  };
  // The approving device's routes: a space session and a pending pairing of the code.
  auto approving =
      [this](
          const PlatformRequest& r) -> std::variant<std::pair<QString, Pairing*>, PlatformAnswer> {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const QString space = spaceOf(*std::get<Session*>(authorized));
    if (space.isEmpty()) return PlatformAnswer::error(403, "space_required");
    Pairing* pairing = pairings_.byCode(platformText(r.body, "code"));
    // A cancelled pairing looks the same as an unknown code, while an approved or claimed one is
    // reported as no longer pending. Expiry is tested last, so it matters only for pending
    // pairings, and the moment expiresAt is reached already counts as expired.
    if (!pairing || pairing->status == QLatin1String("cancelled"))
      return PlatformAnswer::error(404, "pairing_not_found");
    if (pairing->status != QLatin1String("pending"))
      return PlatformAnswer::error(409, "pairing_not_pending");
    if (pairings_.now() >= pairing->expiresAt) return PlatformAnswer::error(410, "pairing_expired");
    return std::make_pair(space, pairing);
  };

  route("POST", "/v1/spaces/devices/pairings/start", [this](const PlatformRequest& r) {
    const QString requestId = platformText(r.body, "requestId");
    const QString secret = platformText(r.body, "joinSecret");
    if (requestId.isEmpty() || secret.isEmpty() || platformText(r.body, "publicKey").isEmpty() ||
        platformText(r.body, "name").isEmpty())
      return PlatformAnswer::error(400, "invalid_request");
    Pairing* pairing = nullptr;
    // A start repeated with the same request id finds its earlier pairing, so a retry gets the
    // same id, code and expiry; the time is not extended and the newly sent name and key are not
    // taken over.
    for (Pairing& known : pairings_.pairings)
      if (known.requestId == requestId) pairing = &known;
    // The secret must match too, or a caller knowing just the request id would be given another
    // device's pairing.
    if (pairing && pairing->joinSecret != secret)
      return PlatformAnswer::error(409, "request_conflict");
    if (!pairing) {
      Pairing fresh;
      fresh.id = QStringLiteral("pair_") + pairingHex(16);
      fresh.code =
          pairings_.nextCode.value_or(pairingSymbols("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 10));
      // A code preset by a test serves one new pairing; later ones get random codes again.
      pairings_.nextCode.reset();
      fresh.requestId = requestId;
      fresh.joinSecret = secret;
      // The whole body is kept, because lookup and claim read the name, platform and public key
      // from it later.
      fresh.start = r.body;
      fresh.expiresAt = pairings_.now() + pairings_.validityMs;
      // Points at the stored copy, since the local one ends with this block.
      pairing = &*pairings_.pairings.insert(fresh.id, fresh);
    }
    PlatformAnswer answer;
    answer.body = {{"pairingId", toStd(pairing->id)},
                   {"code", toStd(pairing->code)},
                   {"expiresAt", pairing->expiresAt}};
    return answer;
  });

  // The joining device polls this route: it answers "pending" until the approval, then hands out
  // the session exactly once.
  route("POST", "/v1/spaces/devices/pairings/claim", [this, joining](const PlatformRequest& r) {
    auto found = joining(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&found)) return *refusal;
    Pairing& pairing = *std::get<Pairing*>(found);
    if (pairing.status == QLatin1String("cancelled"))
      return PlatformAnswer::error(410, "pairing_cancelled");
    if (pairing.status == QLatin1String("claimed"))
      return PlatformAnswer::error(409, "pairing_claimed");
    if (pairing.status == QLatin1String("pending")) {
      // Expiry applies only while pending, so a pairing approved in time can still be claimed
      // after expiresAt.
      if (pairings_.now() >= pairing.expiresAt)
        return PlatformAnswer::error(410, "pairing_expired");
      PlatformAnswer answer;
      answer.body = {{"status", "pending"}};
      return answer;
    }
    // Approved: a session of the approver's space, for a device booked in the chosen group.
    pairing.status = QStringLiteral("claimed");
    // The device gets its id and its place in the book only now, at the claim; an approval that is
    // never claimed leaves no device behind.
    pairing.deviceId = QStringLiteral("dev_") + pairingHex(12);
    SyncBook& book = syncBooks_[pairing.space];
    book.devices[pairing.deviceId] = {
        {"deviceId", toStd(pairing.deviceId)},
        {"name", pairing.start.value("name", Json())},
        {"platform", pairing.start.value("platform", Json())},
        {"role", "member"},
        {"watchGroupId", pairing.approval.value("watchGroupId", Json("default"))},
        {"version", ++book.version}};
    Session& session = issue(pairing.space, true);
    // Ties the session to the booked device, which is how revoking that device later reaches this
    // session.
    session.deviceId = pairing.deviceId;
    PlatformAnswer answer = issueAnswer(session);
    answer.body["status"] = "approved";
    const Json envelope = pairing.approval.value("keyEnvelope", Json());
    // The field is left out altogether when the approver sent no envelope.
    if (envelope.is_object()) answer.body["keyEnvelope"] = envelope;
    return answer;
  });

  route("POST", "/v1/spaces/devices/pairings/cancel", [joining](const PlatformRequest& r) {
    auto found = joining(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&found)) return *refusal;
    Pairing& pairing = *std::get<Pairing*>(found);
    // Once claimed, a session has been issued and cancelling is refused. An approved pairing can
    // still be cancelled, after which its claim gets 410, and cancelling twice succeeds.
    if (pairing.status == QLatin1String("claimed"))
      return PlatformAnswer::error(409, "pairing_claimed");
    pairing.status = QStringLiteral("cancelled");
    return PlatformAnswer{};
  });

  route("POST", "/v1/spaces/devices/pairings/lookup", [approving](const PlatformRequest& r) {
    auto found = approving(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&found)) return *refusal;
    // Changes nothing, so the approver can look a code up repeatedly before deciding.
    const Pairing& pairing = *std::get<std::pair<QString, Pairing*>>(found).second;
    PlatformAnswer answer;
    answer.body = {{"pairingId", toStd(pairing.id)},
                   {"code", toStd(pairing.code)},
                   {"name", pairing.start.value("name", Json())},
                   {"platform", pairing.start.value("platform", Json())},
                   {"publicKey", pairing.start.value("publicKey", Json())},
                   {"expiresAt", pairing.expiresAt}};
    return answer;
  });

  route("POST", "/v1/spaces/devices/pairings/approve", [this, approving](const PlatformRequest& r) {
    auto found = approving(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&found)) return *refusal;
    auto [space, pairing] = std::get<std::pair<QString, Pairing*>>(found);
    const QString group = platformText(r.body, "watchGroupId");
    const QString name = platformText(r.body, "watchGroupName");
    const Json envelope = r.body.value("keyEnvelope", Json());
    // The envelope may be absent or null, but any other value that is not an object is refused.
    if (group.isEmpty() || (!envelope.is_null() && !envelope.is_object()))
      return PlatformAnswer::error(400, "invalid_request");
    SyncBook& book = syncBooks_[space];
    bool known = group == QLatin1String("default");
    for (const Json& existing : book.watchGroups)
      if (existing.value("watchGroupId", "") == toStd(group)) known = true;
    // An unknown group is created if a name comes with it and refused otherwise; for a known group
    // the name is ignored.
    if (!known && name.isEmpty()) return PlatformAnswer::error(404, "watch_group_not_found");
    if (!known) book.watchGroups.push_back({{"watchGroupId", toStd(group)}, {"name", toStd(name)}});
    // Reached only after all checks, so a refused approval leaves the pairing pending and open to
    // another try. The space and the body are kept for the claim, which carries no approver
    // session and takes the book, group and envelope from them.
    pairing->status = QStringLiteral("approved");
    pairing->space = space;
    pairing->approval = r.body;
    PlatformAnswer answer;
    answer.body = {{"pairingId", toStd(pairing->id)}, {"status", "approved"}};
    return answer;
  });
}

}  // namespace cdl::test
