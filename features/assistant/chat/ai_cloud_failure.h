#pragma once

#include <QString>

namespace cdl::assistant {

// A failure whose usual text points to the API domain, model or key: fields the Cloud mode does
// not have. With the cloud model it means the cloud service cannot be reached from this build.
bool aiCloudFieldFailure(const QString& code);

}  // namespace cdl::assistant
