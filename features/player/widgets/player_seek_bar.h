#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QVariantAnimation;
class QLabel;

namespace cdl::player {

// The A-B loop marks as fractions of the duration, each in 0..1. No A: no loop band.
struct SeekMarks {
  std::optional<double> a;
  std::optional<double> b;
  bool operator==(const SeekMarks&) const = default;
};

// The playback-position control of the control bar. Previews while dragged (on change at every
// move) and commits one seek when the gesture ends or on a tap; on seek always follows an on
// change for the same value. Announced as a slider stepping by 5 s. Never consumes keys.
class PlayerSeekBar : public QWidget {
  Q_OBJECT
 public:
  static constexpr double kStepMs = 5000;

  explicit PlayerSeekBar(QWidget* parent = nullptr);
  ~PlayerSeekBar() override;

  // Inputs; the bar keeps its drag and hover state across changes of them.
  void setValue(double milliseconds);
  void setMaximum(double milliseconds);  // not a positive number: 1
  void setSeekable(bool seekable);
  void setSemanticLabel(const QString& label);
  void setOnChange(std::function<void(double)> onChange);
  void setOnSeek(std::function<void(double)> onSeek);
  void setMarks(SeekMarks marks);
  void setHoverLabel(std::function<QString(double)> hoverLabel);  // empty: no hover label
  void setLaneHeight(double pixels);
  void setFullThumb(bool full);

  double value() const { return value_; }
  double maximum() const;
  bool seekable() const { return seekable_; }
  const SeekMarks& marks() const { return marks_; }
  std::optional<double> draggedValue() const { return dragged_; }
  std::optional<double> pointerPosition() const { return pointer_; }
  // The dragged value when present, else the value.
  double shownValue() const;
  double fraction() const;
  bool active() const;

  // The position under a horizontal offset.
  double positionAt(double x) const;
  // Change to the value plus delta, then commit (the accessibility steps).
  void stepBy(double deltaMs);
  // Ends a drag without a seek; the shown value falls back to the value.
  void cancelDrag();

  // "34%": the value over the maximum; the increased and decreased forms step by 5 s first.
  QString accessibleValueText() const;
  QString increasedValueText() const;
  QString decreasedValueText() const;
  // No 120 ms transition is running (the drawing shows the final look).
  bool settled() const;
  // The floating time label while hovered; null otherwise.
  QWidget* hoverLabelWidget() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  bool event(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void change(double v);
  void commit();
  void setPointer(std::optional<double> x);
  void updateHoverLabel();
  void updateActive();
  void applySeekable();

  double value_ = 0;
  double maximum_ = 1;
  bool seekable_ = false;
  QString semanticLabel_;
  std::function<void(double)> onChange_;
  std::function<void(double)> onSeek_;
  SeekMarks marks_;
  std::function<QString(double)> hoverLabel_;
  double laneHeight_ = 20;
  bool fullThumb_ = false;

  std::optional<double> dragged_;
  std::optional<double> pointer_;
  bool focused_ = false;
  bool pressed_ = false;
  bool dragging_ = false;
  double pressX_ = 0;

  QVariantAnimation* activeAnimation_;  // 0 idle .. 1 active, 120 ms
  QVariantAnimation* fillAnimation_;    // the drawn fraction, 120 ms
  QPointer<QLabel> hoverBox_;
};

}  // namespace cdl::player
