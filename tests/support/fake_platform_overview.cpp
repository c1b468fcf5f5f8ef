// The fake platform's device actions, watch-group creation, a resource's progress and watch
// history, and the refusal a revoked device's session gets.
#include <QUrl>
#include <algorithm>
#include <cstring>

#include "tests/support/fake_platform.h"

namespace cdl::test {

namespace {

// Checks the length alone; the characters are not looked at.
bool overviewMutationId(const QString& id) { return id.size() == 32 || id.size() == 36; }

constexpr const char kDevicesPrefix[] = "/v1/spaces/devices/";
constexpr const char kResourcesPrefix[] = "/v1/data/playback/resources/";

}  // namespace

// Creates the account's history and the resource's list on first use. The order of calls is the
// order in which the history route pages.
void FakePlatform::addHistoryPoint(const QString& account, const QString& uid, Json point) {
  histories_[account].points[uid].append(std::move(point));
}

std::optional<PlatformAnswer> FakePlatform::revokedDeviceRefusal(const PlatformRequest& r,
                                                                 const Session& session) {
  // A session not bound to a device has nothing to revoke.
  if (session.deviceId.isEmpty()) return std::nullopt;
  if (!r.path.startsWith("/v1/data/") && !r.path.startsWith("/v1/spaces/")) return std::nullopt;
  // Leaving the space and restoring the device stay open to it.
  if (r.path.startsWith("/v1/spaces/sessions/") ||
      r.path == kDevicesPrefix + QUrl::toPercentEncoding(session.deviceId) + "/restore")
    return std::nullopt;
  const QString space = spaceOf(session);
  auto book = syncBooks_.constFind(space);
  if (space.isEmpty() || book == syncBooks_.constEnd()) return std::nullopt;
  const Json device = book->devices.value(session.deviceId);
  // A device absent from the book comes back as null and is not refused. The object test has to
  // come first, because value() throws on JSON that is not an object.
  if (!device.is_object() || device.value("revoked", false) != true) return std::nullopt;
  return PlatformAnswer::error(403, "sync_device_revoked");
}

void FakePlatform::installOverviewRoutes() {
  // POST /v1/spaces/devices/<id>/revoke, /restore and /watch-group (ids begin "dev_", so
  // that registration and pairing keep their own routes), by an admin or the device itself.
  route(
      "POST", QByteArray(kDevicesPrefix) + "dev_",
      [this](const PlatformRequest& r) {
        auto authorized = authorize(r);
        if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
        const Session* session = std::get<Session*>(authorized);
        const QString space = spaceOf(*session);
        if (space.isEmpty()) return PlatformAnswer::error(403, "space_required");
        // The prefix is cut off without "dev_", so the id keeps it:
        // "/v1/spaces/devices/dev_1/revoke" gives "dev_1" and "revoke". Splitting before decoding
        // keeps an encoded slash inside the id from adding a part.
        const QList<QByteArray> parts = r.path.mid(qsizetype(strlen(kDevicesPrefix))).split('/');
        if (parts.size() != 2) return PlatformAnswer::error(404, "not_found");
        const QString deviceId = QString::fromUtf8(QByteArray::fromPercentEncoding(parts[0]));
        const QByteArray action = parts[1];
        if (action != "revoke" && action != "restore" && action != "watch-group")
          return PlatformAnswer::error(404, "not_found");
        const QString mutation = platformText(r.body, "mutationId");
        if (!overviewMutationId(mutation)) return PlatformAnswer::error(400, "invalid_request");
        SyncBook& book = syncBooks_[space];
        // A repeated mutation id gets the stored answer and changes nothing, so a retry does not
        // raise the version again. This comes before the device and role checks, and the ids are
        // shared with watch-group creation in the same space: an id used there returns that group
        // here.
        if (book.mutations.contains(mutation)) return PlatformAnswer{200, book.mutations[mutation]};
        // Tested before the book is indexed for writing below, which would otherwise create an
        // empty device under an unknown id.
        if (!book.devices.contains(deviceId)) return PlatformAnswer::error(404, "device_not_found");
        const Json caller = book.devices.value(session->deviceId);
        if (session->deviceId != deviceId && caller.value("role", "") != "admin")
          return PlatformAnswer::error(403, "sync_admin_required");
        Json& device = book.devices[deviceId];
        if (action == "revoke") {
          device["revoked"] = true;
        } else if (action == "restore") {
          // Erasing an absent key does nothing, so restoring a device that was not revoked also
          // succeeds and still gets a new version.
          device.erase("revoked");
        } else {
          const QString group = platformText(r.body, "watchGroupId");
          // The default group exists in every space without being listed in watchGroups, so it has
          // to be accepted separately.
          bool known = group == QLatin1String("default");
          for (const Json& listed : book.watchGroups)
            known = known || listed.value("watchGroupId", "") == toStd(group);
          // Refused before anything is written: the device, the version and the mutation id stay
          // as they were, and the same id can be sent again.
          if (!known) return PlatformAnswer::error(404, "watch_group_not_found");
          device["watchGroupId"] = toStd(group);
        }
        // Versions come from one counter for the whole book, not one per device: with the book at
        // 7, this device becomes 8 whatever it had before. The device is stored under the mutation
        // id only afterwards, so a replay shows the same version.
        device["version"] = ++book.version;
        book.mutations.insert(mutation, device);
        return PlatformAnswer{200, device};
      },
      true);
  // POST /v1/spaces/watch-groups {mutationId, watchGroupId, name}: the group under that id.
  route("POST", "/v1/spaces/watch-groups", [this](const PlatformRequest& r) {
    auto authorized = authorize(r);
    if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
    const QString space = spaceOf(*std::get<Session*>(authorized));
    if (space.isEmpty()) return PlatformAnswer::error(403, "space_required");
    const QString mutation = platformText(r.body, "mutationId");
    const QString group = platformText(r.body, "watchGroupId");
    const QString name = platformText(r.body, "name");
    if (!overviewMutationId(mutation) || group.isEmpty() || name.isEmpty())
      return PlatformAnswer::error(400, "invalid_request");
    SyncBook& book = syncBooks_[space];
    // Replays are answered before the check for the reserved group id, as in the device actions,
    // and share their table of mutation ids.
    if (book.mutations.contains(mutation)) return PlatformAnswer{200, book.mutations[mutation]};
    if (group == QLatin1String("default")) return PlatformAnswer::error(409, "watch_group_exists");
    const Json created = {{"watchGroupId", toStd(group)}, {"name", toStd(name)}};
    bool replaced = false;
    // An existing id under a new mutation id is a rename: the entry is replaced where it stands,
    // so the list keeps its order and gains no duplicate. Unlike the device actions, this leaves
    // the book's version alone.
    for (Json& listed : book.watchGroups) {
      if (listed.value("watchGroupId", "") != toStd(group)) continue;
      listed = created;
      replaced = true;
    }
    if (!replaced) book.watchGroups.push_back(created);
    book.mutations.insert(mutation, created);
    return PlatformAnswer{200, created};
  });
  // GET /v1/data/playback/resources/<uid>: the resource's progress (zero before any write);
  // …/<uid>/history?limit=&cursor=: its points in the order added, `limit` (at most 100) a page,
  // with nextCursor while more are left.
  route(
      "GET", kResourcesPrefix,
      [this](const PlatformRequest& r) {
        auto authorized = authorize(r);
        if (auto* refusal = std::get_if<PlatformAnswer>(&authorized)) return *refusal;
        const Session* session = std::get<Session*>(authorized);
        const QString space = spaceOf(*session);
        // Playback data belongs to the space when the session has one, otherwise to its subject;
        // tests must add history points under that same key.
        const QString account = space.isEmpty() ? session->subject : space;
        const QList<QByteArray> parts = r.path.mid(qsizetype(strlen(kResourcesPrefix))).split('/');
        // Splitting an empty remainder still gives one empty part, so the emptiness of the first
        // part is what catches a missing id.
        if (parts.isEmpty() || parts[0].isEmpty()) return PlatformAnswer::error(404, "not_found");
        const QString uid = QString::fromUtf8(QByteArray::fromPercentEncoding(parts[0]));
        if (parts.size() == 1) {
          // Reads through value(), so asking about an unknown resource does not create an entry
          // for it.
          Json current = playback_.value(account).current.value(uid);
          if (!current.is_object()) {
            const Json device = syncBooks_.value(space).devices.value(session->deviceId);
            current = {{"resourceId", toStd(uid)},
                       {"version", 0},
                       {"positionMs", 0},
                       {"durationMs", 0},
                       {"completed", false},
                       {"watchGroupId", device.value("watchGroupId", Json("default"))}};
          }
          return PlatformAnswer{200, current};
        }
        if (parts.size() != 2 || parts[1] != "history")
          return PlatformAnswer::error(404, "not_found");
        bool limited = false;
        // The limit is mandatory: a missing or non-numeric one leaves the flag false and is
        // refused like one out of range.
        const int limit = FakePlatform::queryParameter(r.target, "limit").toInt(&limited);
        if (!limited || limit < 1 || limit > 100)
          return PlatformAnswer::error(400, "invalid_limit");
        const QString cursor = FakePlatform::queryParameter(r.target, "cursor");
        int offset = 0;
        if (!cursor.isEmpty()) {
          // Cursors hold a blank and an ampersand, so that their encoding shows on the wire.
          if (!cursor.startsWith(QLatin1String("h ")) || !cursor.endsWith(QLatin1String("&p")))
            return PlatformAnswer::error(400, "invalid_cursor");
          // Drops the two characters at each end: "h 20&p" has six, so two are taken from index 2,
          // giving offset 20.
          offset = cursor.mid(2, cursor.size() - 4).toInt();
        }
        const QList<Json> points = histories_.value(account).points.value(uid);
        // The page size may be smaller than the limit asked for, so clients must follow nextCursor
        // rather than count items. With 45 points, a limit of 50 and a page size of 20, pages end
        // at 20, 40 and 45; the first two carry a cursor and the last carries null.
        const int size = std::min(limit, historyPageSize_);
        const int end = std::min<int>(int(points.size()), offset + size);
        PlatformAnswer answer;
        answer.body = {{"items", Json::array()}, {"nextCursor", nullptr}};
        // An offset at or past the end runs no iteration and gives an empty page with a null
        // cursor.
        for (int i = offset; i < end; ++i) answer.body["items"].push_back(points[i]);
        if (end < int(points.size())) answer.body["nextCursor"] = "h " + std::to_string(end) + "&p";
        return answer;
      },
      true);
}

}  // namespace cdl::test
