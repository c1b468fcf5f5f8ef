#pragma once

#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "core/util/json.h"

namespace cdl {

// What a page tells the assistant about itself: its type, an optional title and two maps of
// plain values (the selected entity and the page state).
struct PageContextData {
  QString pageType;
  std::optional<QString> title;
  Json entity = Json::object();
  Json state = Json::object();

  // {"schemaVersion": 1, "pageType", "title" (when set), "entity", "state"}, each value bounded
  // (120 values, 4000 characters, depth 4, 20 items per list or map, texts of 200 characters,
  // network addresses hidden).
  Json toJson() const;
};

// The encoded context of one mounted page, shared with whoever asked for it; the assistant may
// keep it after the page has gone and still read the page's last context.
class PageContextSource {
 public:
  explicit PageContextSource(const PageContextData& data) { update(data); }
  // A fresh copy: later changes of the page never change a map handed out before.
  Json read() const { return encoded_; }
  Json update(const PageContextData& data);

 private:
  Json encoded_;
};

// Publishes a page's context to the widgets below it.
class PageContextScope : public QWidget {
  Q_OBJECT
 public:
  explicit PageContextScope(PageContextData data, QWidget* parent = nullptr);
  // Re-encodes the context into the same source (the page was rebuilt).
  void setData(const PageContextData& data);
  const std::shared_ptr<PageContextSource>& source() const { return source_; }
  // The source of the nearest scope above context, or null.
  static std::shared_ptr<PageContextSource> maybeOf(const QWidget* context);

 private:
  std::shared_ptr<PageContextSource> source_;
};

}  // namespace cdl
