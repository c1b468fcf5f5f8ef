#include "features/settings/connector_binding_page.h"

#include "capabilities/space/space_model.h"

namespace cdl {

QCoro::Task<bool> openConnectorBinding(QWidget* context, QPointer<SpaceModel> model) {
  (void)context;
  (void)model;
  co_return false;
}

}  // namespace cdl
