#pragma once

#include <QWidget>

#include "data/sources/config/source_kind.h"

namespace cdl {

// The square tile that names a source kind: a coloured glyph of the icon font, or the kind's
// brand image (":/assets/branding/<kind>.svg") for the media-server and cloud-drive kinds.
// Read by assistive technology as an image labelled with the kind's label.
class SourceKindIcon : public QWidget {
  Q_OBJECT
 public:
  SourceKindIcon(SourceKind kind, int size = 36, QWidget* parent = nullptr);
  SourceKind kind() const { return kind_; }

  // The glyph and its colour of a kind drawn as a glyph; 0 for a kind drawn as a brand image.
  static char32_t glyphOf(SourceKind kind);
  static QColor glyphColorOf(SourceKind kind);
  // The resource path of a kind's brand image; empty for a kind drawn as a glyph.
  static QString brandImageOf(SourceKind kind);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SourceKind kind_;
};

}  // namespace cdl
