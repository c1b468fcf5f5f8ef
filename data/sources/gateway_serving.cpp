/*
 * Holds the one set of gateway hooks, built on first use.
 */
#include "data/sources/gateway_serving.h"

namespace cdl::sources {

GatewayServing& gatewayServing() {
  static GatewayServing serving;
  return serving;
}

}  // namespace cdl::sources
