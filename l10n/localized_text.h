#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace cdl {

// A text in the language of the window a widget is in. Views that keep one read it again after
// every change of that language, so an open page follows a switch at once.
using LocalizedText = std::function<QString(const QWidget* context)>;

}  // namespace cdl
