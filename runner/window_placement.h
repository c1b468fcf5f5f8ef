#pragma once

#include <QString>

namespace cdl::runner {

// Whether the main window was maximised when it last changed state, kept in "window_state.json"
// of a directory (the root support directory; the same in every server environment).
class WindowPlacement {
 public:
  explicit WindowPlacement(QString directory);
  // The platform's support directory; an empty placement (nothing kept) when it gives none.
  static WindowPlacement forMainWindow();

  // False when nothing was kept or the file does not read.
  bool maximized() const;
  // Writes only what changed; a failed write is logged and forgotten.
  void setMaximized(bool maximized);

 private:
  QString file_;
};

}  // namespace cdl::runner
