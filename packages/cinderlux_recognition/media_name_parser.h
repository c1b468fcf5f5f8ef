#pragma once

#include "core/capabilities/media_kind.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace cdl {

// What a file's name and its path inside a source say about the work it holds.
struct MediaNameEvidence {
  QString name;   // the parsed name, unchanged, extension included
  QString title;  // the cleaned title; the unchanged name when nothing usable remained
  MediaKind kind = MediaKind::movie;
  std::optional<int> year;  // 1900..2099
  std::optional<int> season;
  QList<int> episodes;   // in the order found; empty for extras
  QStringList tags;      // technical tags ("1080p", "WEB-DL"), as written
  QStringList evidence;  // informational trail of what decided the result
  bool isExtra = false;
  std::optional<QString> episodeTitle;  // none for extras

  bool operator==(const MediaNameEvidence&) const = default;
};

// Recognises title, kind, year, season, episodes and extras from a file name and its folders.
// Pure: the only input besides the arguments is the current calendar year, which bounds the
// years read from names (never later than next year).
class MediaNameParser {
 public:
  using YearSource = std::function<int()>;

  // The local calendar year by default; tests pass a fixed one.
  explicit MediaNameParser(YearSource currentYear = {});

  // `path` is the item's path inside its source ("/"-separated, may end with `name`); `kind` is
  // what the caller already knows. Never fails.
  MediaNameEvidence parse(const QString& name, const std::optional<QString>& path = std::nullopt,
                          std::optional<MediaKind> kind = std::nullopt) const;

  // The folder of the work that an extra at `path` belongs to: the path without its file and the
  // extras and grouping folders ("Extras", "Season 1", "Disc 2") right above it. None when no
  // folder remains.
  static std::optional<QString> hostFolder(const QString& path);

 private:
  YearSource currentYear_;
};

}  // namespace cdl
