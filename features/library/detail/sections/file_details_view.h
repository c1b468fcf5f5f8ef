#pragma once

#include <QScrollArea>
#include <optional>

#include "core/capabilities/metadata_types.h"
#include "data/library/media_models.h"
#include "features/library/detail_kit/pressable.h"

namespace cdl {

class DetailSectionsHost;
class GlassButton;

// The detail page of an item that has no identification and no descriptive metadata: a cover,
// its title, a note that no details exist yet, its playback progress, Play, the watch-history
// button and the list of its files. One scrolling list ("media-file-details").
class FileDetailsView : public QScrollArea {
  Q_OBJECT
 public:
  // cover: the page's header image, else its poster; none shows the gradient placeholder.
  FileDetailsView(DetailSectionsHost& host, QString title, std::optional<ArtworkDescriptor> cover,
                  bool wide, int topInset, QWidget* parent = nullptr);

  GlassButton* playButton() const { return play_; }

 private:
  QWidget* buildCover();
  QWidget* buildTextColumn();
  QWidget* buildVersions();

  DetailSectionsHost& host_;
  QString title_;
  std::optional<ArtworkDescriptor> cover_;
  bool wide_;
  GlassButton* play_ = nullptr;
};

// One file row of the file details: plays that version.
class FileVersionRow : public Pressable {
  Q_OBJECT
 public:
  FileVersionRow(const MediaVersion& version, const QString& label, Action action,
                 QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace cdl
