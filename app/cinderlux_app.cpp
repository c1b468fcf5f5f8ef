#include "app/cinderlux_app.h"

#include <QLabel>
#include <QVBoxLayout>

namespace cdl {

CinderluxApp::CinderluxApp(QWidget* home, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  if (!home) home = new QLabel(QStringLiteral("Cinderlux"), this);
  layout->addWidget(home);
}

}  // namespace cdl
