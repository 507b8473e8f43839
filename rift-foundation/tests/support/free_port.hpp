// Loopback ports for tests that must name a port before something binds it,
// free when asked. Both ranges lie below the kernel's ephemeral ports (32768
// and up), so that no outgoing connection or unbound sender of a test running
// alongside can take the port between the asking and the binding, and above
// the fixed ports of the program-level tests and the README's example (20000
// to 22999) for UDP. Each process starts at an offset of its own.
#pragma once

#include <cstdint>

namespace rift_test {

// A TCP port in 10000..19999.
uint16_t free_tcp_port();

// A UDP port in 25000..31999: link parameters carry ports as signed 16-bit
// numbers.
uint16_t free_udp_port();

}  // namespace rift_test
