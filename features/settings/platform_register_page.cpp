#include "features/settings/platform_register_page.h"
