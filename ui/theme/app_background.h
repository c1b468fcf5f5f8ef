#pragma once

#include <QColor>
#include <QList>
#include <QWidget>
#include <optional>

namespace cdl {

// What an application background paints: a colour, or a linear gradient from the top-left to
// the bottom-right corner when gradient colours are given.
struct BackgroundDecoration {
  QColor color;
  QList<QColor> gradient;
  bool operator==(const BackgroundDecoration& other) const = default;
};

// Paints its decoration behind its children; without one, the decoration of the nearest
// enclosing AppBackground; without that, the theme's background colour. Pages place one without
// a decoration so a page pushed over another is opaque with the window's background.
class AppBackground : public QWidget {
  Q_OBJECT
 public:
  explicit AppBackground(QWidget* parent = nullptr,
                         std::optional<BackgroundDecoration> decoration = std::nullopt);

  void setDecoration(std::optional<BackgroundDecoration> decoration);
  const std::optional<BackgroundDecoration>& decoration() const { return decoration_; }
  // The decoration painted here: own, inherited or the theme's plain background.
  BackgroundDecoration effectiveDecoration() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<BackgroundDecoration> decoration_;
};

}  // namespace cdl
