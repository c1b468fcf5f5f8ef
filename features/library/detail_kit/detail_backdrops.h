#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <optional>

#include "capabilities/artwork/artwork_service.h"
#include "core/capabilities/metadata_types.h"

namespace cdl {

class MetadataArtwork;

// A Gaussian blur of `source` drawn at `size`, with mirrored edges. Large sigmas work on a
// scaled-down copy, which a blur that wide cannot tell apart.
QImage blurredImage(const QImage& source, QSize size, qreal sigma);

// The page's full-size blurred background. Without artwork: a vertical gradient from the theme's
// card colour to `base`. With one: the artwork decoded at most 96 wide, covering the box, blurred
// (sigma 70, mirrored edges) and veiled by `base` from 0.78 at the top to 0.94 at the bottom.
// The blurred picture is made once per change of the image or the size, never per paint.
class DetailWash : public QWidget {
  Q_OBJECT
 public:
  static constexpr qreal kBlurSigma = 70;
  static constexpr int kDecodeWidth = 96;

  DetailWash(ArtworkService* service, std::optional<ArtworkDescriptor> descriptor,
             QWidget* parent = nullptr);
  void setArtwork(ArtworkService* service, std::optional<ArtworkDescriptor> descriptor);
  // The artwork view that loads the picture (null without a descriptor); it is not drawn itself.
  MetadataArtwork* artwork() const { return artwork_; }
  // Blurred pictures made so far (tests: one per change, none per paint).
  int blurCount() const { return blurs_; }
  bool hasBlurredImage() const { return !blurred_.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void rebuild();

  MetadataArtwork* artwork_ = nullptr;
  QPixmap blurred_;
  QSize blurredFor_;
  qint64 sourceKey_ = 0;
  int blurs_ = 0;
};

// The hero image at the top of a detail page: the artwork covering the box aligned a little
// above the centre, at full size, fading in, under `base` gradients, faded out from 60 % of its
// height to the bottom. The composed picture is made once per change of the image or the size.
class DetailHero : public QWidget {
  Q_OBJECT
 public:
  DetailHero(ArtworkService* service, ArtworkDescriptor descriptor, QWidget* parent = nullptr);
  void setArtwork(ArtworkService* service, const ArtworkDescriptor& descriptor);
  MetadataArtwork* artwork() const { return artwork_; }
  int composeCount() const { return composes_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void recompose();

  MetadataArtwork* artwork_;
  QPixmap composed_;
  QSize composedFor_;
  qint64 sourceKey_ = 0;
  qreal composedOpacity_ = -1;
  int composes_ = 0;
};

}  // namespace cdl
