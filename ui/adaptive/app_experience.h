#pragma once

class QWidget;

namespace cdl {

// The television-experience flag of the process, decided once at start-up. Desktop systems
// have no television mode, so it stays false there.
class AppExperience {
 public:
  // Evaluates the device's native television flag once; later calls change nothing.
  static void initialize(bool nativeTelevisionFlag = false);
  static bool isTelevision(const QWidget* context = nullptr);
  // Tests of the television layouts only.
  static void setTelevisionForTesting(bool television);
};

}  // namespace cdl
