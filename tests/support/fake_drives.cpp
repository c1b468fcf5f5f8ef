/*
 * Answers the metadata, listing and download requests of OneDrive, Dropbox and Baidu Netdisk from
 * one in-memory tree. Entries point to their parent by id, an empty parent being the root, and
 * paths and listings are worked out from those links on each request, so changing items is enough
 * to change what the services show. Each service claims requests by path prefix and passes on the
 * rest; downloads under "/dl/" come after them. Pages are cut by index from the order of items, so
 * the tree has to stay unchanged while a client is paging.
 */
#include "tests/support/fake_drives.h"

#include <QUrl>

#include "core/util/json.h"

namespace cdl::test {
namespace {

FakeResponse jsonOf(const Json& json, int status = 200) {
  return FakeResponse::json(QByteArray::fromStdString(json.dump()), status);
}

bool authorized(const FakeDrives& drives, const FakeRequest& request) {
  QByteArray token = request.header("authorization");
  if (token.startsWith("Bearer "))
    token = token.mid(7);
  else
    token = request.query.queryItemValue("access_token", QUrl::FullyDecoded).toUtf8();
  return drives.tokens.contains(QString::fromUtf8(token));
}

QString decoded(const QByteArray& part) { return QUrl::fromPercentEncoding(part); }

}  // namespace

QString FakeDrives::pathOf(const QString& id) const {
  if (id.isEmpty() || id == QLatin1String("root")) return QStringLiteral("/");
  QString path;
  QString at = id;
  // Climbs from the entry to the root, putting each name in front: "b.mkv" in folder "A" gives
  // "/b.mkv", then "/A/b.mkv". The limit of 64 steps ends the walk when parents form a loop. An
  // unknown id gives an empty path, unlike the root's "/".
  for (int guard = 0; guard < 64 && !at.isEmpty() && items.contains(at); ++guard) {
    path = QLatin1Char('/') + items[at].name + path;
    at = items[at].parent;
  }
  return path;
}

QList<QString> FakeDrives::childrenOf(const QString& parent) const {
  QList<QString> out;
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->parent == parent) out.append(it.key());
  return out;
}

void FakeDrives::addFiles(const QString& parent, int count) {
  for (int i = 0; i < count; ++i) {
    // Zero-padded so that name order equals number order up to 9999: number 7 below "p" becomes
    // "f0007.mkv" with the id "p-f0007.mkv". A second call for the same parent writes the same ids
    // again.
    const QString name = QStringLiteral("f%1.mkv").arg(i, 4, 10, QLatin1Char('0'));
    items.insert(parent + QLatin1Char('-') + name, FakeItem{name, false, parent, "x"});
  }
}

// ---- OneDrive (Microsoft Graph) -----------------------------------------------------------------

std::optional<FakeResponse> FakeDrives::oneDrive(const FakeRequest& request) {
  if (!request.path.startsWith("/v1.0/")) return std::nullopt;
  if (!authorized(*this, request))
    return jsonOf({{"error", {{"code", "InvalidAuthenticationToken"}}}}, 401);
  auto item = [&](const QString& id) {
    const FakeItem& it = items[id];
    Json json = {{"id", id.toStdString()}, {"name", it.name.toStdString()}};
    if (it.folder)
      json["folder"] = {{"childCount", childrenOf(id).size()}};
    else
      json["size"] = it.data.size(), json["file"] = Json::object();
    // Entries at the top have an empty parent but report "ROOT", the id under which the root
    // itself answers; a request with that id is turned back into the empty one below.
    json["parentReference"] = {
        {"driveId", "d1"},
        {"id", (it.parent.isEmpty() ? QStringLiteral("ROOT") : it.parent).toStdString()}};
    if (it.remote) json["remoteItem"] = {{"id", "x"}, {"parentReference", {{"driveId", "other"}}}};
    if (it.deleted) json["deleted"] = {{"state", "deleted"}};
    if (!it.folder)
      json["@microsoft.graph.downloadUrl"] =
          ("https://127.0.0.1/dl/" + QUrl::toPercentEncoding(id)).toStdString();
    return json;
  };
  if (request.path == "/v1.0/me/drive")
    return jsonOf({{"id", "d1"}, {"driveType", driveType.toStdString()}});
  // The root has no entry in items, so both of its addresses are answered before the lookup by id.
  if (request.path == "/v1.0/drives/d1/root" || request.path == "/v1.0/drives/d1/items/ROOT")
    return jsonOf({{"id", "ROOT"}, {"name", "root"}, {"folder", {{"childCount", 1}}}});
  const QByteArray prefix = "/v1.0/drives/d1/items/";
  if (!request.path.startsWith(prefix)) return jsonOf({{"error", {{"code", "itemNotFound"}}}}, 404);
  QByteArray rest = request.path.mid(prefix.size());
  const bool children = rest.endsWith("/children");
  // Cut before decoding, so an encoded slash inside an id cannot be taken for the suffix; 9 is the
  // length of "/children".
  if (children) rest.chop(9);
  QString id = decoded(rest);
  if (id == QLatin1String("ROOT")) id.clear();
  if (!children) {
    if (!items.contains(id)) return jsonOf({{"error", {{"code", "itemNotFound"}}}}, 404);
    return jsonOf(item(id));
  }
  // A missing token reads as 0, the first page. The first emptyPages pages have no entries but
  // still link on. With one empty page, a page size of 2 and 3 children, token 0 gives nothing, 1
  // gives two entries, and 2 gives the last without a next link.
  const int skip = request.query.queryItemValue("$skiptoken").toInt();
  Json page = {{"value", Json::array()}};
  const QList<QString> all = childrenOf(id);
  int next = -1;
  if (skip < emptyPages) {
    next = skip + 1;
  } else {
    const int from = (skip - emptyPages) * pageSize;
    for (int i = from; i < std::min<int>(all.size(), from + pageSize); ++i)
      page["value"].push_back(item(all[i]));
    if (from + pageSize < all.size()) next = skip + 1;
  }
  if (next >= 0)
    page["@odata.nextLink"] =
        ("https://127.0.0.1" + request.path + "?$top=200&$skiptoken=" + QByteArray::number(next))
            .toStdString();
  return jsonOf(page);
}

// ---- Dropbox ------------------------------------------------------------------------------------

std::optional<FakeResponse> FakeDrives::dropbox(const FakeRequest& request) {
  if (!request.path.startsWith("/2/files/")) return std::nullopt;
  if (!authorized(*this, request)) return jsonOf({{"error_summary", "invalid_access_token/"}}, 401);
  const std::optional<Json> body = tryParseJson(request.body);
  if (!body || !body->is_object()) return jsonOf({{"error_summary", "bad body"}}, 400);
  // An empty id means the root was found, while nullopt means nothing was. Text starting with
  // "id:" is looked up as an id; the rest is compared as a full path without regard to case, as
  // Dropbox does.
  auto find = [&](const QString& path) -> std::optional<QString> {
    if (path.startsWith(QLatin1String("id:")))
      return items.contains(path) ? std::optional(path) : std::nullopt;
    if (path.isEmpty()) return QString();
    for (auto it = items.begin(); it != items.end(); ++it)
      if (pathOf(it.key()).toLower() == path.toLower()) return it.key();
    return std::nullopt;
  };
  auto meta = [&](const QString& id) {
    const FakeItem& it = items[id];
    Json json = {{".tag", it.folder ? "folder" : "file"},
                 {"id", id.toStdString()},
                 {"name", it.name.toStdString()},
                 {"path_lower", pathOf(id).toLower().toStdString()},
                 {"path_display", pathOf(id).toStdString()}};
    if (!it.folder) json["size"] = it.data.size();
    return json;
  };
  // The cursor carries the folder and the next offset: with 3 children and a page size of 2 the
  // first one ends in "|2", and its continuation returns the last entry. A folder id must
  // therefore not contain "|".
  auto listFrom = [&](const QString& folder, int offset) {
    const QList<QString> all = childrenOf(folder);
    Json page = {{"entries", Json::array()}};
    for (int i = offset; i < std::min<int>(all.size(), offset + pageSize); ++i)
      page["entries"].push_back(meta(all[i]));
    const bool more = offset + pageSize < all.size();
    page["has_more"] = more;
    page["cursor"] = ("c|" + folder + "|" + QString::number(offset + pageSize)).toStdString();
    return jsonOf(page);
  };
  const QString endpoint = QString::fromLatin1(request.path.mid(9));
  // Handled before the path lookup, because a continuation carries only its cursor and a missing
  // path would be taken for the root.
  if (endpoint == QLatin1String("list_folder/continue")) {
    const QStringList parts =
        QString::fromStdString((*body)["cursor"].get<std::string>()).split('|');
    return listFrom(parts.value(1), parts.value(2).toInt());
  }
  const auto found = find(QString::fromStdString(body->value("path", std::string())));
  if (!found) return jsonOf({{"error_summary", "path/not_found/"}}, 409);
  if (endpoint == QLatin1String("get_metadata")) return jsonOf(meta(*found));
  if (endpoint == QLatin1String("list_folder")) return listFrom(*found, 0);
  if (endpoint == QLatin1String("get_temporary_link"))
    return jsonOf(
        {{"metadata", meta(*found)},
         {"link", (downloadLink ? downloadLink(*found)
                                : "https://127.0.0.1/dl/" + QUrl::toPercentEncoding(*found))
                      .toStdString()}});
  return jsonOf({{"error_summary", "unknown"}}, 400);
}

// ---- Baidu Netdisk ------------------------------------------------------------------------------

std::optional<FakeResponse> FakeDrives::baidu(const FakeRequest& request) {
  if (!request.path.startsWith("/rest/2.0/xpan/")) return std::nullopt;
  // Failures of this service come with HTTP status 200, so a client has to read errno.
  if (!authorized(*this, request))
    return jsonOf({{"errno", 111}, {"errmsg", "access token invalid"}});
  // fs_id is a number, so ids used with this service have to be decimal digits; another id would
  // be reported as 0.
  auto file = [&](const QString& id, bool link) {
    const FakeItem& it = items[id];
    Json json = {{"fs_id", id.toULongLong()},
                 {"path", pathOf(id).toStdString()},
                 {"server_filename", it.name.toStdString()},
                 {"isdir", it.folder ? 1 : 0},
                 {"size", it.data.size()}};
    if (link && !it.folder)
      json["dlink"] =
          (baiduLink ? baiduLink(id) : "https://127.0.0.1/dl/" + id.toUtf8() + "?sign=s")
              .toStdString();
    return json;
  };
  const QString method = request.query.queryItemValue("method");
  Json answer = {{"errno", 0}, {"list", Json::array()}};
  if (request.path == "/rest/2.0/xpan/multimedia" && method == QLatin1String("filemetas")) {
    QString ids = request.query.queryItemValue("fsids", QUrl::FullyDecoded);
    // Strips the brackets of the list: "[12,34]" becomes "12,34". Ids not in the tree are left out
    // without an error.
    ids = ids.mid(1, ids.size() - 2);
    for (const QString& id : ids.split(','))
      if (items.contains(id))
        answer["list"].push_back(file(id, request.query.queryItemValue("dlink") == "1"));
    return jsonOf(answer);
  }
  if (request.path == "/rest/2.0/xpan/file" && method == QLatin1String("list")) {
    const QString dir = request.query.queryItemValue("dir", QUrl::FullyDecoded);
    QString folder;
    // Kept apart from folder, because the root is a hit with an empty id. Unlike in the Dropbox
    // lookup, paths must match in case.
    bool known = dir == QLatin1String("/");
    for (auto it = items.begin(); !known && it != items.end(); ++it)
      if (pathOf(it.key()) == dir) folder = it.key(), known = true;
    if (!known) return jsonOf({{"errno", -9}});
    const QList<QString> all = childrenOf(folder);
    const int start = request.query.queryItemValue("start").toInt();
    const int limit = request.query.queryItemValue("limit").toInt();
    for (int i = start; i < std::min<int>(all.size(), start + limit); ++i)
      answer["list"].push_back(file(all[i], false));
    return jsonOf(answer);
  }
  return jsonOf({{"errno", 2}});
}

FakeResponse FakeDrives::answer(const FakeRequest& request) {
  if (auto r = oneDrive(request)) return *r;
  if (auto r = dropbox(request)) return *r;
  if (auto r = baidu(request)) return *r;
  if (request.path.startsWith("/dl/")) {
    // Undoes the percent-encoding in the OneDrive and Dropbox links. No token is looked at here,
    // so a link works on its own.
    const QString id = decoded(request.path.mid(4));
    if (!items.contains(id)) return FakeResponse::json("{}", 404);
    return FakeResponse::ranged(request, items[id].data);
  }
  return FakeResponse::json("{}", 404);
}

}  // namespace cdl::test
