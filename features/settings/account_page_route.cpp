#include "features/settings/account_page_route.h"
