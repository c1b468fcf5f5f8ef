// What the space's configuration documents change in the local library: shared display
// overrides and hidden media, the scan rules of bound sources, and item ids relative to a
// binding's root.
#include "core/util/logging.h"
#include "data/library/source_visibility.h"
#include "data/remote_access/api_contract.h"
#include "data/sync/account_sync_service.h"
#include "data/sync/sync_store.h"

namespace cdl {

namespace {

constexpr int kMediaOverrideCacheSize = 512;

QString overrideText(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return {};
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? fromStd(found->get<std::string>())
                                                     : QString();
}

}  // namespace

void AccountSyncService::refreshMediaIndex() {
  const std::optional<QString> account = accountId();
  const qint64 dataVersion = configuration_.dataVersion();
  const qint64 revision = store_->mediaRevision();
  if (mediaIndexValid_ && account == mediaIndexAccount_ && revision == mediaIndexRevision_ &&
      dataVersion == mediaIndexDataVersion_)
    return;
  mediaIndexValid_ = true;
  mediaIndexAccount_ = account;
  mediaIndexRevision_ = revision;
  mediaIndexDataVersion_ = dataVersion;
  mediaOverrideCache_.clear();
  mediaOverrideOrder_.clear();
  hiddenMediaIds_.clear();
  if (!account) return;
  // From the few hidden media settings to their bindings, each side through its index: the
  // other way round reads every binding (a third of a second at 100 000), and this runs on the
  // UI thread whenever another connection (a player window's samples) wrote.
  sql::Statement rows = configuration_.prepare(
      "SELECT DISTINCT json_extract(b.data,'$.media_id') FROM account_sync c "
      "CROSS JOIN account_sync b ON b.account=c.account AND b.kind='resource_binding' "
      "AND json_extract(b.data,'$.media_uid')=substr(c.id,7) "
      "WHERE c.account=? AND c.kind='config' AND json_extract(c.data,'$.values.hidden')=1 "
      "AND substr(c.id,1,6)='media:' AND json_valid(c.data) AND json_valid(b.data) "
      "AND json_type(b.data,'$.media_id')='text'");
  rows.bindAll(*account);
  while (rows.step()) hiddenMediaIds_.insert(rows.textAt(0));
}

QSet<QString> AccountSyncService::hiddenMedia() {
  refreshMediaIndex();
  return hiddenMediaIds_;
}

OrderedJson AccountSyncService::mediaOverrides(const QString& mediaId) {
  refreshMediaIndex();
  if (auto cached = mediaOverrideCache_.find(mediaId); cached != mediaOverrideCache_.end())
    return cached.value();
  if (!mediaIndexAccount_) return OrderedJson::object();
  // Numeric local ids compare as numbers, so resource 10 comes after resource 9.
  sql::Statement row = configuration_.prepare(
      "SELECT c.data FROM account_sync b "
      "LEFT JOIN account_sync c ON c.account=b.account AND c.kind='config' "
      "AND c.id='media:'||json_extract(b.data,'$.media_uid') "
      "WHERE b.account=? AND b.kind='resource_binding' AND json_valid(b.data) "
      "AND json_extract(b.data,'$.media_id')=? "
      "ORDER BY CAST(b.id AS INTEGER) DESC, b.id DESC LIMIT 1");
  row.bindAll(*mediaIndexAccount_, mediaId);
  OrderedJson values = OrderedJson::object();
  if (row.step() && !row.isNull(0)) {
    const QByteArray text = row.textAt(0).toUtf8();
    const std::optional<OrderedJson> document =
        tryParseOrderedJson(text.constData(), text.constData() + text.size());
    if (document && document->is_object()) {
      const OrderedJson found = document->value("values", OrderedJson::object());
      if (found.is_object()) values = found;
    }
  }
  if (mediaOverrideOrder_.size() >= kMediaOverrideCacheSize)
    mediaOverrideCache_.remove(mediaOverrideOrder_.takeFirst());
  mediaOverrideCache_.insert(mediaId, values);
  mediaOverrideOrder_.append(mediaId);
  return values;
}

bool AccountSyncService::scanAllows(const QString& sourceId, const QString& item, bool folder) {
  const std::optional<QString> account = accountId();
  if (!account) return true;
  const std::optional<OrderedJson> binding =
      store_->get(*account, QStringLiteral("source_binding"), sourceId);
  if (!binding) return true;
  try {
    canonicalItem(*binding, item);
  } catch (const RelayStateError&) {
    // Outside the shared root: a folder on the way to the root is listed, nothing else is taken.
    const QString root = SourceVisibility::normalizePath(overrideText(*binding, "root"));
    const QString path = SourceVisibility::normalizePath(item);
    if (folder && (path.isEmpty() || root.startsWith(path + QLatin1Char('/')))) return true;
    CDL_DEBUG("sync") << "Scan refuses" << item << "of" << sourceId << ": outside the shared root";
    return false;
  }
  // The one rule of shared roots, exclusions and switched-off scanning.
  return SourceVisibility::scanAllows(SourceVisibility::rules(configuration_, *account), sourceId,
                                      item, folder);
}

}  // namespace cdl
