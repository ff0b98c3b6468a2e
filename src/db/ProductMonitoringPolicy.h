// ProductMonitoringPolicy: a configured override of the monitoring type for
// every device of one product. The fields mirror the configuration keys.
//
// Thread-safety: plain value type.
#pragma once

#include <string>

namespace waryfox::db {

// Gives every device with this product hash (compared byte for byte) the
// monitoring type MonitoringType.
struct ProductMonitoringPolicy {
  std::string ProductHash;
  std::string MonitoringType;

  bool operator==(const ProductMonitoringPolicy&) const = default;
};

}  // namespace waryfox::db
