#pragma once

#include <QWidget>

namespace cdl {

// The root view of an engine: shows `home` when given, else the shell.
class CinderluxApp : public QWidget {
  Q_OBJECT
 public:
  explicit CinderluxApp(QWidget* home = nullptr, QWidget* parent = nullptr);
};

}  // namespace cdl
