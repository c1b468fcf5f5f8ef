#pragma once

#include <QPointer>
#include <QWidget>

#include "core/util/json.h"

class QScrollArea;
class QVBoxLayout;

namespace cdl {

class DetailHero;
class MediaDetailPage;
class TvAction;

// The detail page on television: one vertical list driven by the remote's focus over a large
// backdrop, with the title logo, facts, actions, seasons, episodes, cast and versions. Built
// afresh from the page's controller on every rebuild; the list keeps its scroll position.
class TvMediaDetailView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kHeroHeight = 660;
  static constexpr int kPeople = 20;

  explicit TvMediaDetailView(MediaDetailPage* page, QWidget* parent = nullptr);

  void rebuild();
  QScrollArea* list() const { return scroll_; }
  bool hasHero() const { return hero_ != nullptr; }
  // The people of a cast list as the layout shows them: the first twenty map entries, less
  // those whose name is not a text.
  static QList<OrderedJson> people(const OrderedJson& cast);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* infoBlock(const OrderedJson& fields, const QString& title, QWidget* parent);
  QWidget* castRow(const OrderedJson& cast, QWidget* parent);
  QWidget* portrait(const OrderedJson& person, QWidget* parent);
  void showPerson(const QString& name, const QString& role);
  void back();

  MediaDetailPage* page_;
  DetailHero* hero_ = nullptr;
  QString heroKey_;
  QScrollArea* scroll_ = nullptr;
};

}  // namespace cdl
