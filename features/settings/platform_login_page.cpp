#include "features/settings/platform_login_page.h"

#include "capabilities/space/space_model.h"

namespace cdl {

QCoro::Task<bool> loginWithEmail(QWidget* context, QPointer<SpaceModel> model) {
  (void)context;
  (void)model;
  co_return false;
}

}  // namespace cdl
