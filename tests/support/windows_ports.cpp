/*
 * Builds the shared adapters on the first call; later calls return the same object.
 */
#include "tests/support/windows_ports.hpp"

namespace quillfern::tests {

const WindowsPorts& windows_ports() {
    static const WindowsPorts ports;
    return ports;
}

}  // namespace quillfern::tests
