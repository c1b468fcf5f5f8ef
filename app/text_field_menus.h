#pragma once

class QObject;
class QContextMenuEvent;

namespace cdl {

class WidgetStrings;

// Opens the standard context menu of a line or text field with the window's own wordings of
// Copy, Cut, Paste and Select all, where those differ from the toolkit's (Traditional
// Chinese); true when it did and the event is taken. Other locales keep the toolkit's menu.
bool showTextFieldMenu(QObject* watched, QContextMenuEvent* event, const WidgetStrings& strings);

}  // namespace cdl
