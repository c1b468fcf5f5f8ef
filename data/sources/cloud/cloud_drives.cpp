/*
 * Adapts the OneDrive, Dropbox and Baidu web APIs to one model of CloudFile entries and CloudPage
 * listings with cursors. The coroutines build a request, await the JSON answer and map its fields,
 * and answers they can't use end in cloudFail with an error code. OneDrive item ids carry their
 * drive id, so item paths are refused until initialize has learned the drive. Baidu has its own
 * request loop with token refresh and waiting, compares item paths with the configured root, and
 * follows download redirects one hop at a time.
 */
#include "data/sources/cloud/cloud_drives.h"

#include <QStringDecoder>
#include <QUrlQuery>
#include <limits>

#include "core/util/logging.h"
#include "data/sources/cloud/cloud_services.h"
#include "data/sources/cloud/cloud_texts.h"
#include "data/sources/cloud/cloud_transfer.h"
#include "data/sources/common/file_sources.h"

namespace cdl::sources {
namespace {

const QByteArray kGet = "GET";
// Both ends of a byte range are inclusive, so this asks for the first byte alone: enough to learn
// the status without fetching the file.
const QByteArray kProbeRange = "bytes=0-0";
const QString kDriveService = QStringLiteral("cloud drive");

// Being noreturn lets callers use this as a guard: after "if (!id) outside();" the code may
// dereference id.
[[noreturn]] void outside() { cloudFail(ErrorCode::permissionDenied, CloudText::OutsideRoot); }
[[noreturn]] void baiduDenied() { cloudFail(ErrorCode::permissionDenied, CloudText::BaiduDenied); }
[[noreturn]] void baiduNetwork() {
  cloudFail(ErrorCode::networkUnavailable, CloudText::CannotReach, true);
}

// A missing key, a value of another type and JSON that is not an object all give an empty string,
// so callers test for empty and get no type error.
QString text(const Json& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end() || !found->is_string()) return {};
  return QString::fromStdString(found->get<std::string>());
}

// Whole JSON numbers only: 5.0 and "5" give nullopt, so an unknown size stays unset instead of
// turning into 0.
std::optional<qint64> integer(const Json& json, const char* key) {
  const auto found = json.find(key);
  if (found == json.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<qint64>();
}

// Letters, digits and - _ . ! ~ * ' ( ) stay; everything else is %XX of its UTF-8 bytes.
QByteArray component(const QString& value) { return QUrl::toPercentEncoding(value, "!*'()"); }

// Unsigned has to be tested first, because is_number_integer is true for unsigned numbers too.
// Through qint64 an id such as 18446744073709551615 would come out as -1.
std::optional<QString> decimalId(const Json& value) {
  if (value.is_number_unsigned()) return QString::number(value.get<quint64>());
  if (value.is_number_integer()) return QString::number(value.get<qint64>());
  if (value.is_string()) return QString::fromStdString(value.get<std::string>());
  return std::nullopt;  // a float has lost digits already
}

// Built locally, without a request. Its id "root" is not a numeric fs_id and would fail
// validateId, so the callers handle it before they ask the service.
CloudFile baiduRoot() {
  CloudFile file;
  file.id = QStringLiteral("root");
  file.name = QStringLiteral("/");
  file.folder = true;
  file.path = QStringLiteral("/");
  return file;
}

// Id and path are checked before an entry is built. Segments "." and ".." are refused because
// checked() compares paths by prefix, where "/a/../b" would pass as lying under "/a".
CloudFile mapBaidu(const Json& item) {
  if (!item.is_object()) outside();
  const auto fsid = item.find("fs_id");
  const std::optional<QString> id = fsid == item.end() ? std::nullopt : decimalId(*fsid);
  if (!id) outside();
  BaiduSource::validateId(*id);
  const QString path = text(item, "path");
  if (!path.startsWith(QLatin1Char('/'))) outside();
  for (const QString& segment : path.split(QLatin1Char('/')))
    if (segment == QLatin1String(".") || segment == QLatin1String("..")) outside();
  CloudFile file;
  file.id = *id;
  file.path = path;
  // The name falls back from server_filename to filename and then to the last path segment:
  // "/a/b.mkv" gives "b.mkv".
  file.name = text(item, "server_filename");
  if (file.name.isEmpty()) file.name = text(item, "filename");
  if (file.name.isEmpty()) file.name = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
  // A missing isdir, or one that is not a whole number, compares unequal to 1, so the entry counts
  // as a file.
  file.folder = integer(item, "isdir") == 1;
  file.size = integer(item, "size");
  return file;
}

// "/a/b" gives "/a". For "/a" the last slash is at 0 and the result is "/", which is also its own
// parent.
QString parentPath(const QString& path) {
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  return slash <= 0 ? QStringLiteral("/") : path.left(slash);
}

}  // namespace

// ---- OneDrive -----------------------------------------------------------------------------------

QString OneDriveSource::identity(const QString& driveId, const QString& itemId) {
  // The JSON array keeps the two ids apart whatever characters they contain, and unpadded
  // base64url keeps the result free of "/", "+" and "=". Drive "d" and item "i" become ["d","i"]
  // and then WyJkIiwiaSJd. itemOf reverses this, so the two must change together.
  const Json pair = Json::array({driveId.toStdString(), itemId.toStdString()});
  return QString::fromLatin1(
      QByteArray::fromStdString(pair.dump())
          .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Undoes identity() and refuses whatever it could not have produced. The drive must equal the
// current one, so an identity from another account's drive is rejected, and so is any identity
// while driveId_ is unset.
QString OneDriveSource::itemOf(const QString& identityText) const {
  QByteArray encoded = identityText.toLatin1();
  // Identities are written without padding, so a "=" marks foreign text. The loop below puts the
  // padding back for the decoder: ten characters get two.
  if (identityText.isEmpty() || encoded.contains('=')) outside();
  while (encoded.size() % 4 != 0) encoded += '=';
  const auto decoded = QByteArray::fromBase64Encoding(
      encoded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) outside();
  // Stateless makes a sequence cut off at the end an error instead of keeping it for a next call,
  // so damaged text can't slip through as a shorter id.
  QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString json = strict.decode(*decoded);
  if (strict.hasError()) outside();
  const std::optional<Json> pair = tryParseJson(json.toUtf8());
  if (!pair || !pair->is_array() || pair->size() != 2 || !(*pair)[0].is_string() ||
      !(*pair)[1].is_string())
    outside();
  const QString drive = QString::fromStdString((*pair)[0].get<std::string>());
  const QString item = QString::fromStdString((*pair)[1].get<std::string>());
  if (!driveId_ || drive != *driveId_ || item.isEmpty()) outside();
  return item;
}

QString OneDriveSource::itemPath(const QString& identityText) const {
  // Has to come before driveId_ is dereferenced, since itemOf is what refuses an unset drive. Both
  // ids are percent-encoded below, so a slash inside one becomes %2F and adds no path segment.
  const QString item = itemOf(identityText);
  return QStringLiteral("/v1.0/drives/") + QString::fromLatin1(component(*driveId_)) +
         QStringLiteral("/items/") + QString::fromLatin1(component(item));
}

QUrl OneDriveSource::address(const QString& encodedPath) const {
  // The path arrives percent-encoded and may carry a query, hence fromEncoded: encoding it again
  // would turn %2F into %252F. Strict mode yields an invalid URL for malformed input instead of
  // repairing it.
  return QUrl::fromEncoded(
      (QStringLiteral("https://") + cloudServices().oneDriveApiHost + encodedPath).toUtf8(),
      QUrl::StrictMode);
}

// Needs driveId_ set, because the ids it builds contain the drive. The mere presence of "folder"
// makes an item a folder, and a parent without a driveId is taken to be in the current drive.
CloudFile OneDriveSource::map(const Json& item) const {
  if (!item.is_object()) cloudFail(ErrorCode::networkUnavailable, CloudText::CannotReach, true);
  CloudFile file;
  file.id = identity(*driveId_, text(item, "id"));
  file.name = text(item, "name");
  file.folder = item.contains("folder");
  const auto reference = item.find("parentReference");
  if (reference != item.end() && reference->is_object()) {
    const QString parent = text(*reference, "id");
    if (!parent.isEmpty()) {
      const QString drive = text(*reference, "driveId");
      file.parentId = identity(drive.isEmpty() ? *driveId_ : drive, parent);
    }
  }
  file.size = integer(item, "size");
  return file;
}

QCoro::Task<void> OneDriveSource::initialize() {
  // A known drive id ends the call at once, so the other methods can call this freely. driveId_ is
  // stored after both requests have succeeded; if one fails, the next call starts over.
  if (driveId_) co_return;
  auto asking = api(address(QStringLiteral("/v1.0/me/drive")));
  const Json drive = co_await std::move(asking);
  if (text(drive, "driveType") != QLatin1String("personal"))
    cloudFail(ErrorCode::unsupported, CloudText::OneDrivePersonalOnly);
  const QString id = text(drive, "id");
  if (id.isEmpty()) cloudFail(ErrorCode::networkUnavailable, CloudText::CannotReach, true);
  // Tokens of another account than the configured one.
  if (!config().cloudDriveId.isEmpty() && config().cloudDriveId != id)
    cloudFail(ErrorCode::authRequired, CloudText::AuthExpired);
  auto rooting = api(address(QStringLiteral("/v1.0/drives/") + QString::fromLatin1(component(id)) +
                             QStringLiteral("/root")));
  const Json top = co_await std::move(rooting);
  // Must precede map(), which dereferences driveId_.
  driveId_ = id;
  CloudFile rootFile = map(top);
  // The top of the drive has no parent as far as callers are concerned, whatever reference the
  // answer held.
  rootFile.parentId.reset();
  // With a configured root the top of the drive is not the root of this source; root() then
  // fetches the configured item when it is first needed.
  if (config().cloudRootId.isEmpty()) root_ = rootFile;
}

QCoro::Task<QString> OneDriveSource::driveId() {
  auto initializing = initialize();
  co_await std::move(initializing);
  QString id = *driveId_;  // a copy: this compiler moves from what co_return names
  co_return id;
}

QCoro::Task<CloudFile> OneDriveSource::root() {
  auto initializing = initialize();
  co_await std::move(initializing);
  // The configured root is fetched once and kept in root_. metadata() calls initialize again,
  // which returns at once by then.
  if (!root_) {
    auto fetching = metadata(config().cloudRootId);
    root_ = co_await std::move(fetching);
  }
  CloudFile top = *root_;  // a copy: this compiler moves from what co_return names
  co_return top;
}

QCoro::Task<CloudFile> OneDriveSource::metadata(QString id) {
  // The drive has to be known first, or itemPath would refuse the id.
  auto initializing = initialize();
  co_await std::move(initializing);
  auto asking = api(address(itemPath(id)));
  const Json item = co_await std::move(asking);
  co_return map(item);
}

QCoro::Task<CloudPage> OneDriveSource::children(QString folderId, std::optional<QString> cursor) {
  // The cursor is the complete next link from an earlier answer, so a later page uses neither
  // folderId nor the drive id. The first page goes through itemPath and needs driveId_ to be set
  // already.
  const QUrl next = cursor ? QUrl(*cursor, QUrl::StrictMode)
                           : address(itemPath(folderId) + QStringLiteral("/children?$top=200"));
  auto asking = api(next);
  const Json answer = co_await std::move(asking);
  CloudPage page;
  const auto value = answer.find("value");
  if (value != answer.end() && value->is_array()) {
    for (const Json& item : *value) {
      // A remoteItem entry points to an item held elsewhere, such as a shared folder, and a
      // deleted one is gone. Both are skipped, so a page may hold fewer files than the service
      // sent and still have a next page.
      if (!item.is_object() || item.contains("remoteItem") || item.contains("deleted")) continue;
      page.files.append(map(item));
    }
  }
  const QString link = text(answer, "@odata.nextLink");
  if (!link.isEmpty()) page.next = link;
  co_return page;
}

QCoro::Task<QUrl> OneDriveSource::download(QString id) {
  // The link is read from fresh metadata on each call and not kept. An item without one, such as a
  // folder, is reported as not found.
  auto asking = api(address(itemPath(id)));
  const Json item = co_await std::move(asking);
  const QString link = text(item, "@microsoft.graph.downloadUrl");
  if (link.isEmpty()) cloudFail(ErrorCode::notFound, CloudText::DoesNotExist);
  co_return QUrl(link, QUrl::StrictMode);
}

// ---- Dropbox ------------------------------------------------------------------------------------

QCoro::Task<Json> DropboxSource::rpc(QString endpoint, Json body) {
  const QUrl target(QStringLiteral("https://") + cloudServices().dropboxApiHost +
                    QStringLiteral("/2/") + endpoint);
  auto asking = api(target, body, true);
  co_return co_await std::move(asking);
}

// Empty stands for the whole Dropbox. Paths are refused here, although metadata() accepts them.
void DropboxSource::checkPrefix(const QString& id) const {
  if (!id.isEmpty() && !id.startsWith(QLatin1String("id:"))) outside();
}

QCoro::Task<CloudFile> DropboxSource::root() {
  // Without a configured root the entry is made locally with an empty id, which children() passes
  // on as the empty path that Dropbox takes for its top folder.
  if (config().cloudRootId.isEmpty()) {
    CloudFile whole;
    whole.name = QStringLiteral("/");
    whole.folder = true;
    co_return whole;
  }
  auto fetching = metadata(config().cloudRootId);
  co_return co_await std::move(fetching);
}

QCoro::Task<CloudFile> DropboxSource::metadata(QString id) {
  // Dropbox offers no metadata for its top folder, so an empty id goes to root(). That calls back
  // here only with a configured, non-empty id, so the recursion ends after one turn.
  if (id.isEmpty()) {
    auto whole = root();
    co_return co_await std::move(whole);
  }
  if (!id.startsWith(QLatin1String("id:")) && !id.startsWith(QLatin1Char('/'))) outside();
  Json request = {{"path", id.toStdString()}};
  auto asking = rpc(QStringLiteral("files/get_metadata"), request);
  const Json item = co_await std::move(asking);
  CloudFile file;
  file.id = text(item, "id");
  file.name = text(item, "name");
  file.folder = text(item, ".tag") == QLatin1String("folder");
  file.size = integer(item, "size");
  // The answer holds no parent id, so the parent's path is cut from path_lower and looked up with
  // a second request: "/films/a.mkv" asks for "/films". For "/a.mkv" the slash is at 0 and no
  // request is needed.
  const QString lower = text(item, "path_lower");
  const qsizetype slash = lower.lastIndexOf(QLatin1Char('/'));
  const QString parent = slash > 0 ? lower.left(slash) : QString();
  if (parent.isEmpty()) {
    // An empty string, not an unset value: it is the id of the top folder.
    file.parentId = QString();
  } else {
    Json up = {{"path", parent.toStdString()}};
    auto climbing = rpc(QStringLiteral("files/get_metadata"), up);
    const Json folder = co_await std::move(climbing);
    file.parentId = text(folder, "id");
  }
  co_return file;
}

QCoro::Task<CloudPage> DropboxSource::children(QString folderId, std::optional<QString> cursor) {
  Json answer;
  // The cursor alone continues a listing; the folder and the options are sent with the first
  // request and not repeated.
  if (cursor) {
    Json body = {{"cursor", cursor->toStdString()}};
    auto asking = rpc(QStringLiteral("files/list_folder/continue"), body);
    answer = co_await std::move(asking);
  } else {
    Json body = {{"path", folderId.toStdString()},
                 {"recursive", false},
                 {"include_deleted", false},
                 {"limit", 200}};
    auto asking = rpc(QStringLiteral("files/list_folder"), body);
    answer = co_await std::move(asking);
  }
  CloudPage page;
  const auto entries = answer.find("entries");
  if (entries != answer.end() && entries->is_array()) {
    for (const Json& item : *entries) {
      if (!item.is_object()) continue;
      const QString tag = text(item, ".tag");
      // Entries with another tag are left out. Those kept get no parentId here, unlike in
      // metadata().
      if (tag != QLatin1String("folder") && tag != QLatin1String("file")) continue;
      CloudFile file;
      file.id = text(item, "id");
      file.name = text(item, "name");
      file.folder = tag == QLatin1String("folder");
      file.size = integer(item, "size");
      page.files.append(file);
    }
  }
  // has_more decides, not the cursor: Dropbox sends a cursor with the last page too, and following
  // it would ask for a page beyond the end.
  const auto more = answer.find("has_more");
  if (more != answer.end() && more->is_boolean() && more->get<bool>())
    page.next = text(answer, "cursor");
  co_return page;
}

QCoro::Task<QUrl> DropboxSource::download(QString id) {
  Json body = {{"path", id.toStdString()}};
  auto asking = rpc(QStringLiteral("files/get_temporary_link"), body);
  const Json answer = co_await std::move(asking);
  co_return QUrl(text(answer, "link"), QUrl::StrictMode);
}

// ---- Baidu --------------------------------------------------------------------------------------

void BaiduSource::validateId(const QString& id) {
  // One to twenty digits without a leading zero, room for the largest quint64,
  // 18446744073709551615. "0" and "root" are refused. meta() writes the id unquoted into a
  // bracketed list, so other characters must not get that far.
  static const QRegularExpression pattern(QStringLiteral("^[1-9][0-9]{0,19}$"));
  if (!pattern.match(id).hasMatch()) outside();
}

bool BaiduSource::trusted(const QUrl& address) {
  // port(443) gives 443 when the address names no port, so an explicit :443 and none at all are
  // treated alike.
  if (address.scheme() != QLatin1String("https") || address.port(443) != 443 ||
      !address.userInfo().isEmpty())
    return false;
  const QString host = address.host().toLower();
  for (const QString& domain : cloudServices().baiduDownloadDomains) {
    const QString wanted = domain.toLower();
    // The added dot makes the match stop at a label: for "example.com", "d.example.com" passes and
    // "badexample.com" does not. Empty entries in the list match nothing.
    if (!wanted.isEmpty() && (host == wanted || host.endsWith(QLatin1Char('.') + wanted)))
      return true;
  }
  return false;
}

QCoro::Task<Json> BaiduSource::call(QString method, QList<QPair<QString, QString>> parameters) {
  // Keeps the source alive while the coroutine is suspended, even if the caller drops its own
  // reference.
  auto keep = shared_from_this();
  int attempt = 0;
  bool refreshed = false;
  QString rejected;
  for (;; ++attempt) {
    checkOpen();
    // On the pass after a refusal this names the refused token and asks for another; on other
    // passes rejected is empty.
    auto accessing = session()->access(!rejected.isEmpty(), rejected);
    const QString token = co_await std::move(accessing);
    rejected.clear();
    // The source may have been closed while this coroutine was waiting, so the check is repeated
    // after the wait and again after the body is read.
    checkOpen();
    QUrl target(QStringLiteral("https://") + cloudServices().baiduApiHost +
                QStringLiteral("/rest/2.0/xpan/") + method);
    QUrlQuery query;
    // Values are encoded beforehand because QUrlQuery leaves a plus sign as it is, and servers
    // commonly read that as a space. Encoded, it travels as %2B.
    for (const auto& [key, value] : parameters)
      query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    query.addQueryItem(QStringLiteral("access_token"),
                       QString::fromLatin1(QUrl::toPercentEncoding(token)));
    target.setQuery(query);
    auto sending =
        awaitCloudTransfer(client().send(kGet, target, {}, std::nullopt, timeout(), kDriveService));
    std::unique_ptr<net::HttpReply> reply = co_await std::move(sending);
    const int status = reply->status();
    // The first 401 leads to one more try with another token. A second one falls through to the
    // branch for other statuses and ends as authRequired.
    if (status == 401 && !refreshed) {
      reply->abort();
      rejected = token;
      refreshed = true;
      continue;
    }
    if (status == 403) {
      reply->abort();
      baiduDenied();
    }
    if (status == 429) {
      bool ok = false;
      // The header is read before the abort. "5" waits five seconds, a missing value or an HTTP
      // date waits one, and a negative number waits none. A wait longer than the request timeout
      // fails at once.
      qint64 seconds = reply->header("Retry-After").trimmed().toLongLong(&ok);
      if (!ok) seconds = 1;
      reply->abort();
      // Waiting is possible on passes 0, 1 and 2. A pass spent on a token refresh counts as well
      // and leaves one wait fewer.
      if (attempt < 3 && std::chrono::seconds(seconds) <= timeout()) {
        auto waiting = delay(std::chrono::seconds(std::max<qint64>(seconds, 0)));
        co_await std::move(waiting);
        continue;
      }
      cloudFail(ErrorCode::rateLimited, CloudText::RateLimited, true);
    }
    if (status != 200) {
      reply->abort();
      if (status == 401) cloudFail(ErrorCode::authRequired, CloudText::AuthExpired);
      baiduNetwork();
    }
    auto reading = awaitCloudTransfer(readCappedBody(*reply, kMaxApiBody));
    const QByteArray bytes = co_await std::move(reading);
    checkOpen();
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = strict.decode(bytes);
    if (strict.hasError()) baiduNetwork();
    const std::optional<Json> json = tryParseJson(decoded.toUtf8());
    if (!json || !json->is_object()) baiduNetwork();
    std::optional<qint64> error = integer(*json, "errno");
    if (!json->contains("errno")) error = integer(*json, "error_code");
    // With neither key present the code is 0, success. A key whose value is not a whole number,
    // such as "errno": "0" in quotes, gives the smallest qint64, which no case names, so it ends
    // in the default branch.
    const qint64 code = error.value_or(json->contains("errno") || json->contains("error_code")
                                           ? std::numeric_limits<qint64>::min()
                                           : 0);
    switch (code) {
      case 0: {
        // meta() and list() read answer["list"] without a check of their own, so an answer without
        // that array must not be returned.
        const auto list = json->find("list");
        if (list == json->end() || !list->is_array()) baiduNetwork();
        co_return *json;
      }
      case 110:
      case 111:
      case 20016:
      case 20017:
      case 31045:
        // These codes share the single refresh with status 401: whichever comes first uses it up.
        // The continue below belongs to the for loop, not to the switch.
        if (refreshed) cloudFail(ErrorCode::authRequired, CloudText::AuthExpired);
        rejected = token;
        refreshed = true;
        continue;
      case -6:
      case 31023:
        // No break is needed in these cases because the failing calls do not return. If one did,
        // control would run on into the next case.
        baiduDenied();
      case -9:
      case 31066:
        cloudFail(ErrorCode::notFound, CloudText::CannotReach);
      case 31034:
        cloudFail(ErrorCode::rateLimited, CloudText::RateLimited, true);
      default:
        baiduNetwork();
    }
  }
}

QCoro::Task<Json> BaiduSource::meta(QString id, bool link) {
  validateId(id);
  QList<QPair<QString, QString>> parameters{
      {QStringLiteral("method"), QStringLiteral("filemetas")},
      {QStringLiteral("fsids"), QLatin1Char('[') + id + QLatin1Char(']')},
      {QStringLiteral("dlink"), link ? QStringLiteral("1") : QStringLiteral("0")}};
  auto asking = call(QStringLiteral("multimedia"), parameters);
  const Json answer = co_await std::move(asking);
  for (const Json& item : answer["list"]) {
    if (!item.is_object() || !item.contains("fs_id")) continue;
    // decimalId brings numeric and string forms to the same text, so both compare with the id
    // asked for. Entries for other ids are skipped, and if none matches the item is reported as
    // not found.
    if (decimalId(item["fs_id"]) != id) continue;
    const auto error = integer(item, "errno");
    // A missing errno is accepted. One that is present but not a whole number reads as nullopt,
    // which differs from 0 and is refused.
    if (item.contains("errno") && error != 0) baiduDenied();
    co_return item;
  }
  cloudFail(ErrorCode::notFound, CloudText::CannotReach);
}

QCoro::Task<CloudFile> BaiduSource::root() {
  const QString id = config().cloudRootId;
  // Empty and "root" both mean the whole drive and need no request. Another configured id is
  // looked up through metadata().
  if (id.isEmpty() || id == QLatin1String("root")) co_return baiduRoot();
  auto fetching = metadata(id);
  co_return co_await std::move(fetching);
}

QCoro::Task<CloudFile> BaiduSource::metadata(QString id) {
  if (id == QLatin1String("root")) co_return baiduRoot();
  auto asking = meta(id, false);
  const Json item = co_await std::move(asking);
  co_return mapBaidu(item);
}

// Turns an id from a caller into an entry under the configured root; children, parent, download
// and resolve go through it. An unset or empty id, or the root's own, gives the root itself.
QCoro::Task<CloudFile> BaiduSource::checked(std::optional<QString> id) {
  auto keep = shared_from_this();
  auto rooting = root();
  const CloudFile top = co_await std::move(rooting);
  if (!top.folder) cloudFail(ErrorCode::notFound, CloudText::ChooseFolder);
  if (!id || id->isEmpty() || *id == top.id) co_return top;
  auto fetching = metadata(*id);
  const CloudFile item = co_await std::move(fetching);
  // The slash keeps siblings out: under "/films", "/films/a" passes and "/films2/a" does not. The
  // root "/" is exempt, because the prefix would become "//" and match nothing.
  if (top.path != QLatin1String("/") && !item.path.startsWith(top.path + QLatin1Char('/')))
    outside();
  co_return item;
}

QCoro::Task<CloudPage> BaiduSource::list(QString path, std::optional<QString> cursor) {
  const QString start = cursor.value_or(QStringLiteral("0"));
  bool ok = false;
  // The cursor is a decimal offset into the folder, starting at 0. Text that is not a number and
  // negative offsets are refused before a request is sent.
  const qint64 from = start.toLongLong(&ok);
  if (!ok || from < 0) cloudFail(ErrorCode::invalidInput, CloudText::InvalidPaging);
  QList<QPair<QString, QString>> parameters{{QStringLiteral("method"), QStringLiteral("list")},
                                            {QStringLiteral("dir"), path},
                                            {QStringLiteral("start"), QString::number(from)},
                                            {QStringLiteral("limit"), QStringLiteral("200")},
                                            {QStringLiteral("order"), QStringLiteral("name")},
                                            {QStringLiteral("desc"), QStringLiteral("0")}};
  auto asking = call(QStringLiteral("file"), parameters);
  const Json answer = co_await std::move(asking);
  CloudPage page;
  // One entry that mapBaidu refuses fails the whole page; it is not skipped.
  for (const Json& item : answer["list"]) page.files.append(mapBaidu(item));
  // A full page suggests more, so offsets run "200", "400" and on. A folder of exactly 200 entries
  // costs one further, empty page. The number has to match the limit sent above.
  if (page.files.size() == 200) page.next = QString::number(from + 200);
  co_return page;
}

QCoro::Task<CloudPage> BaiduSource::children(QString folderId, std::optional<QString> cursor) {
  // The service lists by path, not by id, so the folder is looked up first, which also checks that
  // it lies under the root.
  auto checking = checked(folderId);
  const CloudFile folder = co_await std::move(checking);
  auto listing = list(folder.path, cursor);
  co_return co_await std::move(listing);
}

QCoro::Task<std::optional<ResourceRef>> BaiduSource::parent(ResourceRef ref, CallContext context) {
  auto keep = shared_from_this();
  checkOwnership(config().id, ref, context);
  auto checking = checked(ref.id.isEmpty() ? std::nullopt : std::optional<QString>(ref.id));
  const CloudFile item = co_await std::move(checking);
  auto rooting = root();
  const CloudFile top = co_await std::move(rooting);
  if (item.id == top.id) co_return std::nullopt;
  // Entries carry no parent id, so the parent is found by its path in the listing of the folder
  // above it. For "/a/b/c.mkv" that means listing "/a" until the folder "/a/b" turns up.
  const QString up = parentPath(item.path);
  // Answers directly when the parent is the root. Without this the search would list the folder
  // above the root.
  if (up == top.path) co_return ResourceRef{config().id, top.id};
  const QString grand = parentPath(up);
  std::optional<QString> cursor;
  // The page limit bounds the search in very large folders; a parent beyond it is reported as not
  // found.
  for (int page = 0; page < kMaxPagesPerCall; ++page) {
    auto listing = list(grand, cursor);
    const CloudPage found = co_await std::move(listing);
    for (const CloudFile& file : found.files)
      if (file.folder && file.path == up) co_return ResourceRef{config().id, file.id};
    if (!found.next) break;
    cursor = found.next;
  }
  cloudFail(ErrorCode::notFound, CloudText::CannotReach);
}

QCoro::Task<QUrl> BaiduSource::download(QString id) {
  // meta() does not compare the item with the root, so this check has to come first.
  auto checking = checked(id);
  co_await std::move(checking);
  auto asking = meta(id, true);
  const Json item = co_await std::move(asking);
  const QString link = text(item, "dlink");
  const QUrl address(link, QUrl::StrictMode);
  if (link.isEmpty() || !address.isValid() || !trusted(address)) {
    // The host only: a download address may carry a token in its query.
    CDL_INFO("cloud") << "Refused a Baidu download link to host" << address.host();
    baiduDenied();
  }
  // The token joins the address after the host check, so it is not sent to a host outside the
  // configured domains.
  QUrl signed_ = address;
  QUrlQuery query(signed_);
  query.removeAllQueryItems(QStringLiteral("access_token"));
  query.addQueryItem(QStringLiteral("access_token"),
                     QString::fromLatin1(QUrl::toPercentEncoding(session()->tokens().accessToken)));
  signed_.setQuery(query);
  co_return signed_;
}

QCoro::Task<std::unique_ptr<CloudContent>> BaiduSource::content(QByteArray method, QString id,
                                                                std::optional<QByteArray> range,
                                                                QPointer<QThread> relayOn) {
  auto keep = shared_from_this();
  const bool relayed = !relayOn.isNull();
  const QByteArray agent = "Cinderlux " + cloudServices().baiduUserAgentHost.toUtf8();
  // Two tries, each with a fresh download link and up to six requests along its redirects. The
  // second try covers a link that has gone stale.
  for (int link = 0; link < 2; ++link) {
    auto linking = download(id);
    QUrl address = co_await std::move(linking);
    for (int hop = 0; hop < 6; ++hop) {
      checkOpen();
      // Redirect targets go through the same host test as the link itself before a request is sent
      // to them.
      if (!trusted(address)) {
        CDL_INFO("cloud") << "Refused a Baidu download redirect to host" << address.host();
        baiduDenied();
      }
      // Identity encoding asks for the body uncompressed, so byte ranges count positions in the
      // file itself.
      net::HttpHeaders headers{{"User-Agent", agent}, {"Accept-Encoding", "identity"}};
      if (range) headers.append({"Range", *range});
      auto sending = awaitCloudTransfer(
          sendContent(method, address, headers, relayOn, relayed, kDriveService));
      std::unique_ptr<CloudContent> reply = co_await std::move(sending);
      const int status = reply->status();
      if (!isCloudRedirect(status)) {
        if (status == 401 || status == 403 || status == 410) {
          reply->abort();
          // Leaves the hop loop only, so the outer loop fetches a new link. The same refusal on
          // the second link is final.
          if (link == 0) break;
          baiduDenied();
        }
        if (status == 200 || status == 206) co_return reply;
        reply->abort();
        baiduNetwork();
      }
      // Read before the reply is aborted. A relative Location is resolved against the address that
      // sent it.
      const QByteArray location = reply->header("Location");
      reply->abort();
      if (location.isEmpty()) baiduNetwork();
      address = address.resolved(QUrl::fromEncoded(location));
    }
  }
  baiduNetwork();
}

QCoro::Task<std::shared_ptr<PlayableStream>> BaiduSource::resolve(ResolveRequest request,
                                                                  CallContext context) {
  auto keep = shared_from_this();
  checkOwnership(config().id, request.ref, context);
  auto checking =
      checked(request.ref.id.isEmpty() ? std::nullopt : std::optional<QString>(request.ref.id));
  const CloudFile item = co_await std::move(checking);
  // The root is a folder, so a request with an empty id ends here too.
  if (item.folder) cloudFail(ErrorCode::invalidInput, CloudText::ChooseFile);
  // A refused link fails here rather than at the player's first request.
  auto probing = content(kGet, item.id, kProbeRange);
  std::unique_ptr<CloudContent> probe = co_await std::move(probing);
  // Reaching this point means status 200 or 206, which is all the probe is for; its body is not
  // read.
  probe->abort();
  auto serving = serveFile(item);
  co_return co_await std::move(serving);
}

}  // namespace cdl::sources
