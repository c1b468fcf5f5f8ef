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
  OrderedJson entity = OrderedJson::object();
  OrderedJson state = OrderedJson::object();

  // {"schemaVersion": 1, "pageType", "title" (when set), "entity", "state"}, bounded and with
  // addresses and paths hidden as assistant::encodePageContext says.
  OrderedJson toJson() const;
};

// The encoded context of one mounted page, shared with whoever asked for it; the assistant may
// keep it after the page has gone and still read the page's last context.
class PageContextSource {
 public:
  explicit PageContextSource(const PageContextData& data) { update(data); }
  // A fresh copy: later changes of the page never change a map handed out before.
  OrderedJson read() const { return encoded_; }
  OrderedJson update(const PageContextData& data);

 private:
  OrderedJson encoded_;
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
