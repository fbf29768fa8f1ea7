#pragma once
// The scripted storage scan port over the sandbox machine: what a test does not script is the
// Windows storage scan adapter's.
//
//   ScriptedScanPlatform scans;
//   scans.capture = [](const WindowsPath&) { return token(1); };
//   ScanPlatform platform{windows_ports().files, scans};
#include "tests/support/scripted_scan_port.hpp"
#include "tests/support/windows_ports.hpp"

namespace quillfern::tests {

class ScriptedScanPlatform final : public ScriptedScanPort {
public:
    ScriptedScanPlatform() : ScriptedScanPort(&windows_ports().scans) {}
};

}  // namespace quillfern::tests
