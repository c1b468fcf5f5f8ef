/*
 * Decides which poster, backdrop and thumbnail stand for a media. Candidates come from the stored
 * observations, narrowed to records compatible with the associated work, and at most one
 * descriptor per media and type is kept as JSON text in artwork_selections. The automatic pass
 * rewrites unlocked rows only, while an explicit choice sets locked=1 and so survives later
 * passes. Reads consult the shared overrides before the table, so an override shows without
 * changing any stored row.
 */
#include "data/metadata/metadata_repository.h"

#include <QRegularExpression>
#include <QUrl>

#include "core/capabilities/plugin_exception.h"
#include "data/metadata/metadata_repository_parts.h"
#include "data/metadata/metadata_texts.h"
#include "data/metadata/tmdb/tmdb_config.h"

namespace cdl {

// --- Artwork ---

QList<ArtworkDescriptor> MetadataRepository::artworkCandidates(const QString& mediaId) {
  const std::optional<MetadataRef> associated = state(mediaId).association;
  QList<ArtworkDescriptor> candidates;
  QSet<QString> seen;
  for (const auto& record : observations(mediaId)) {
    // Without an association every record counts. With one, records of other works drop out, so
    // their artwork can be neither picked automatically nor chosen explicitly.
    if (associated && !compatible(record, *associated)) continue;
    for (const auto& artwork : record.artwork) {
      // A descriptor found in several records keeps the place of its first occurrence;
      // selectAutomaticArtwork relies on this order, since it takes the first match of a type.
      if (seen.contains(artwork.id)) continue;
      seen.insert(artwork.id);
      candidates.append(artwork);
    }
  }
  return candidates;
}

void MetadataRepository::selectAutomaticArtwork(const QString& mediaId) {
  const QList<ArtworkDescriptor> candidates = artworkCandidates(mediaId);
  for (const QString& type :
       {QStringLiteral("poster"), QStringLiteral("backdrop"), QStringLiteral("thumbnail")}) {
    std::optional<QString> candidate;
    for (const auto& artwork : candidates) {
      if (artwork.type == type) {
        candidate = storedText(artwork.toJson());
        break;
      }
    }
    auto row =
        db_.prepare("SELECT descriptor,locked FROM artwork_selections WHERE media_id=? AND type=?");
    row.bindAll(mediaId, type);
    std::optional<QString> stored;
    if (row.step()) {
      // A locked row is left alone even when its artwork is no longer among the candidates.
      if (row.intAt(1) == 1) continue;
      stored = row.textAt(0);
    }
    // Ends the read of artwork_selections before the statements below write to the same table.
    row = sql::Statement();
    // Also true when there is neither a row nor a candidate.
    if (stored == candidate) continue;  // already the best candidate
    db_.execute("DELETE FROM artwork_selections WHERE media_id=? AND type=?", mediaId, type);
    // With no candidate the old row stays deleted, so artwork of a former association does not
    // linger.
    if (candidate) {
      db_.execute(
          "INSERT INTO artwork_selections(media_id,type,descriptor,locked) VALUES (?,?,?,0)",
          mediaId, type, *candidate);
    }
  }
}

void MetadataRepository::selectArtwork(const QString& mediaId, const ArtworkDescriptor& artwork,
                                       int64_t expectedRevision) {
  check(mediaId, expectedRevision);
  bool known = false;
  for (const auto& candidate : artworkCandidates(mediaId))
    known = known || candidate.id == artwork.id;
  if (!known) {
    throw PluginException(ErrorCode::invalidInput,
                          metadataStoreText(MetadataStoreText::posterNotOfWork), false);
  }
  // Replaces an automatic row or an earlier choice alike, and the lock keeps
  // selectAutomaticArtwork from undoing it.
  db_.execute(
      "INSERT INTO artwork_selections(media_id,type,descriptor,locked) VALUES (?1,?2,?3,1) "
      "ON CONFLICT(media_id,type) DO UPDATE SET descriptor=?3,locked=1",
      mediaId, artwork.type, storedText(artwork.toJson()));
  bump(mediaId);
  notify();
}

bool MetadataRepository::artworkLocked(const QString& mediaId, const QString& type) {
  // No row counts as unlocked.
  return db_.queryInt("SELECT locked FROM artwork_selections WHERE media_id=? AND type=?", mediaId,
                      type)
             .value_or(0) == 1;
}

std::optional<ArtworkDescriptor> MetadataRepository::selectedArtwork(
    const QString& mediaId, const QString& type, bool fromSnapshot,
    const std::optional<QString>& snapshot) {
  // Looked at even when a snapshot is passed. Anything but a well-formed tmdb entry falls through
  // to the stored descriptor.
  if (sharedOverrides_) {
    const OrderedJson overrides = sharedOverrides_(mediaId);
    if (overrides.is_object()) {
      auto shared = overrides.find(type.toStdString());
      if (shared != overrides.end() && shared->is_object()) {
        auto provider = shared->find("provider");
        auto key = shared->find("key");
        static const QRegularExpression pathForm(QStringLiteral("^/[A-Za-z0-9._/-]+$"));
        if (provider != shared->end() && *provider == "tmdb" && key != shared->end() &&
            key->is_string()) {
          const QString path = QString::fromStdString(key->get<std::string>());
          // The pattern allows dots and slashes, so "/../etc/passwd" matches it and is turned away
          // only by the second test.
          if (pathForm.match(path).hasMatch() && !path.contains(QLatin1String(".."))) {
            ArtworkDescriptor artwork;
            // Type "poster" with key "/abc.jpg" gives the id "tmdb:poster:/abc.jpg".
            artwork.id = QStringLiteral("tmdb:") + type + QLatin1Char(':') + path;
            artwork.type = type;
            artwork.remote = QUrl(QStringLiteral("https://") + QLatin1String(kTmdbImageHostName) +
                                  QStringLiteral("/t/p/original") + path);
            return artwork;
          }
        }
      }
    }
  }
  std::optional<QString> descriptor;
  // An empty snapshot means nothing was selected; the table is not asked instead.
  if (fromSnapshot) {
    descriptor = snapshot;
  } else {
    descriptor = db_.queryText(
        "SELECT descriptor FROM artwork_selections WHERE media_id=? AND type=?", mediaId, type);
  }
  if (!descriptor) return std::nullopt;
  return ArtworkDescriptor::fromJson(parseOrdered(*descriptor));
}

std::optional<ArtworkDescriptor> MetadataRepository::displayArtwork(const QString& mediaId) {
  // Order of preference: a poster if there is one, then a thumbnail, then a backdrop.
  for (const QString& type :
       {QStringLiteral("poster"), QStringLiteral("thumbnail"), QStringLiteral("backdrop")}) {
    if (auto artwork = selectedArtwork(mediaId, type)) return artwork;
  }
  return std::nullopt;
}

QList<ArtworkDescriptor> MetadataRepository::retainedArtwork() {
  auto rows = db_.prepare("SELECT descriptor FROM artwork_selections WHERE locked=1");
  QList<ArtworkDescriptor> retained;
  while (rows.step()) retained.append(ArtworkDescriptor::fromJson(parseOrdered(rows.textAt(0))));
  return retained;
}

}  // namespace cdl
