#pragma once

#include "core/capabilities/contract_types.h"
#include "core/capabilities/media_kind.h"
#include "core/util/json.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

namespace cdl {

enum class MetadataAction { search, details, children, alternativeTitles };

// The identity of a work at a provider.
struct MetadataRef {
  QString provider;  // "tmdb", "imdb", or "server:" + a source instance id
  MediaKind kind = MediaKind::movie;
  QString id;
  std::optional<qint64> season;
  std::optional<qint64> episode;
  std::optional<QString> seriesId;

  // The JSON text of [provider, kind name, id]; equal keys denote the same work.
  QString key() const;
  OrderedJson toJson() const;
  // Throws FormatError when a required key is missing or a value has the wrong type.
  static MetadataRef fromJson(const OrderedJson& json);
};

// One image of a work.
struct ArtworkDescriptor {
  QString id;
  QString type;  // "poster", "backdrop", ...
  std::optional<QUrl> remote;
  std::optional<ResourceRef> source;
  std::optional<QString> language;
  std::optional<qint64> width;
  std::optional<qint64> height;

  OrderedJson toJson() const;
  static ArtworkDescriptor fromJson(const OrderedJson& json);
};

// What a provider knows about one work. Stored as JSON, so its form is a storage format.
struct MetadataRecord {
  std::optional<QString> contentRevision;
  MetadataRef ref;
  OrderedJson fields = OrderedJson::object();
  QString language = QStringLiteral("und");
  QList<MetadataRef> externalIds;
  QList<ArtworkDescriptor> artwork;
  QList<MetadataRecord> children;
  QStringList warnings;

  OrderedJson toJson() const;
  static MetadataRecord fromJson(const OrderedJson& json);
};

struct MetadataRequestOptions {
  std::optional<MetadataRef> ref;
  std::optional<QString> query;
  std::optional<qint64> year;
  std::optional<ResourceRef> attachment;
  QString language = QStringLiteral("zh-CN");
};

// A validated metadata query; the constructor raises PluginException "invalidInput" for a
// combination that is not allowed.
class MetadataRequest {
 public:
  MetadataRequest(MetadataAction action, MediaKind kind, MetadataRequestOptions options = {});

  MetadataAction action;
  MediaKind kind;
  std::optional<MetadataRef> ref;
  std::optional<QString> query;
  std::optional<qint64> year;
  std::optional<ResourceRef> attachment;
  QString language;
  int page = 1;
};

struct MetadataResult {
  explicit MetadataResult(QList<MetadataRecord> children = {},
                          std::optional<qint64> nextPage = std::nullopt)
      : children(std::move(children)), nextPage(nextPage) {}
  QList<MetadataRecord> children;
  std::optional<qint64> nextPage;
};

}  // namespace cdl
