#pragma once

#include <QScrollArea>

class QVBoxLayout;

namespace cdl {

// The standard scrolling body of settings pages: page insets, one column of children at full
// width, centred and at most 640 logical pixels wide.
class SettingsListView : public QScrollArea {
  Q_OBJECT
 public:
  explicit SettingsListView(QWidget* parent = nullptr);
  void addChild(QWidget* child);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* column_;
  QVBoxLayout* layout_;
};

}  // namespace cdl
