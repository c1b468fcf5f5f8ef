#pragma once

#include <QAbstractButton>
#include <QCoroTask>
#include <QList>
#include <functional>
#include <optional>

#include "data/library/media_models.h"

namespace cdl {

// One group of the episode picker: a season (none for a series without season rows) and its
// playable episodes in order.
struct MediaEpisodeGroup {
  std::optional<MediaItem> season;
  QList<MediaItem> episodes;
};

// The version chooser: a dialog of the component kit (at most 480 by 360, no buttons) with one
// row per version ("media-version-<id>"): a file icon, the name and the label. Gives the tapped
// version, none when dismissed. Titled "Versions" on television, else the timeline note.
QCoro::Task<std::optional<MediaVersion>> chooseMediaVersion(
    QWidget* context, QList<MediaVersion> versions,
    std::function<QString(const MediaVersion&)> label, bool television);

// The episode picker: none without groups (nothing is shown); otherwise a dialog (at most 480 by
// 420, no buttons) listing each group under "Season {n}" when it has a season, each episode a
// row "asr-episode-<id>" titled "Episode {n}  title" (just the title below episode 1).
QCoro::Task<std::optional<MediaItem>> pickMediaEpisode(QWidget* context,
                                                       QList<MediaEpisodeGroup> groups);

// The row title of an episode in the picker.
QString mediaEpisodePickerTitle(const MediaItem& episode, const QString& localeName);

// A row of the detail page's dialogs: a leading glyph, a title and an optional second line.
class MediaChoiceRow : public QAbstractButton {
  Q_OBJECT
 public:
  MediaChoiceRow(char32_t glyph, const QString& title, const QString& subtitle,
                 QWidget* parent = nullptr);
  QString subtitle() const { return subtitle_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  char32_t glyph_;
  QString subtitle_;
  bool hovered_ = false;
};

}  // namespace cdl
