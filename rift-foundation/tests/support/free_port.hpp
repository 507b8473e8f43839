// Loopback ports for tests that must name a port before something binds it,
// free when asked. Every range lies below the kernel's ephemeral ports (32768
// and up), so that no outgoing connection or unbound sender of a test running
// alongside can take a port between the asking and the binding, and the
// ranges are disjoint, so that a single port handed out here never falls into
// another test's run of ports. The README's example keeps its own ports
// (20000 to 20099), and so does the topology benchmark (23000 and up). Each
// process starts at an offset of its own, and every port handed out is
// claimed for the process's lifetime in a file all test processes on the
// machine share, so that tests running at once, of this checkout or another,
// never hand out the same port.
#pragma once

#include <cstdint>

namespace rift_test {

// A TCP port in 10000..19999.
uint16_t free_tcp_port();

// A UDP port in 25000..31999: link parameters carry ports as signed 16-bit
// numbers.
uint16_t free_udp_port();

// The first of `count` consecutive ports in 20100..22999, every one of which
// can be bound for TCP and for UDP when asked: for a generated fabric, whose
// file takes its state service and link ports one after the other from one
// base. Successive calls of one process hand out disjoint runs.
uint16_t free_port_range(uint16_t count);

}  // namespace rift_test
