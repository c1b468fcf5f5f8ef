/*
 * Encodes a page's context and keeps the result in a shared source, which widgets find by
 * searching upwards. An update replaces the content, not the source object, so holders see the
 * newest context.
 */
#include "ui/adaptive/page_context.h"


#include "core/assistant/page_context_encoder.h"
#include "ui/theme/app_theme.h"

namespace cdl {

OrderedJson PageContextData::toJson() const {
  return assistant::encodePageContext(pageType, title, entity, state);
}

OrderedJson PageContextSource::update(const PageContextData& data) {
  encoded_ = data.toJson();
  return encoded_;
}

PageContextScope::PageContextScope(PageContextData data, QWidget* parent)
    : QWidget(parent), source_(std::make_shared<PageContextSource>(data)) {}

void PageContextScope::setData(const PageContextData& data) { source_->update(data); }

std::shared_ptr<PageContextSource> PageContextScope::maybeOf(const QWidget* context) {
  for (const QWidget* w = context; w; w = enclosingWidget(w)) {
    // context itself counts, so a page finds its own source.
    if (auto* scope = qobject_cast<const PageContextScope*>(w)) return scope->source_;
  }
  return nullptr;
}

}  // namespace cdl
