/*
 * Checks how Interface::create turns LinkCreationParameters into an interface: the defaults it
 * fills in, the link and unique IDs it draws, the configured values it keeps, and the order in
 * which it validates fields and picks an error code. Each test starts from only_name, edits a few
 * fields, calls create, and reads the result, which holds either the interface or a
 * ServiceErrorCode. check_params is expected to agree with every creation that succeeds. The same
 * file also covers the printed forms, the Thrift wire round trip, reusable UDP sockets, and
 * handles that wrap an interface.
 */
#include "rift_foundation/interface.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "rift_foundation/routes.hpp"
#include "rift_foundation/thrift/protocol.hpp"

namespace rift_foundation::interface {
namespace {

using models::services::LinkCreationParameters;

// Builds parameters with only interface_name set and every optional field empty, so create must
// supply all of its defaults.
LinkCreationParameters only_name(std::string name = "eth0") {
  LinkCreationParameters p;
  p.interface_name = std::move(name);
  return p;
}

TEST(InterfaceTest, DefaultsOfAnInterfaceMadeFromItsNameOnly) {
  auto intf = Interface::create(only_name());
  ASSERT_TRUE(intf.ok());
  // The test checks lower bounds instead of exact values because other creations in the same test
  // binary may already have drawn IDs.
  EXPECT_GE(intf->local_link_id(), 4096);
  EXPECT_GE(intf->id().raw(), UniqueSystemID::FIRST);
  EXPECT_EQ(intf->parameters().interface_name, "eth0");
  // With no ports configured, LIE tx and rx share loopback port 6949, and the flood server uses
  // 6950.
  EXPECT_EQ(intf->lie_tx_addr().to_string(), "127.0.0.1:6949");
  EXPECT_EQ(intf->lie_rx_addr().to_string(), "127.0.0.1:6949");
  EXPECT_EQ(intf->flood_server_addr().to_string(), "127.0.0.1:6950");
  EXPECT_EQ(intf->distance(), 1);
  EXPECT_EQ(intf->bandwidth(), 100);
  // The default group is the value that the validation table labels 224.0.1.150.
  EXPECT_EQ(intf->lie_multicast_group(), 3758096790u);
  EXPECT_FALSE(intf->physicalintfname().has_value());
  EXPECT_EQ(check_params(*intf), std::nullopt);
}

TEST(InterfaceTest, EachInterfaceTakesTheNextLinkIDAndAFreshID) {
  auto a = Interface::create(only_name("a"));
  auto b = Interface::create(only_name("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  // IDs increase strictly: each creation takes a larger link ID and a larger unique ID than the
  // one before it.
  EXPECT_GT(b->local_link_id(), a->local_link_id());
  EXPECT_GT(b->id().raw(), a->id().raw());
}

TEST(InterfaceTest, AnExplicitLinkIDStaysAndTakesNoGeneratorValue) {
  auto p = only_name();
  p.local_link_id = 77;
  // Because after equals before + 1, the creation with the explicit ID 77 drew nothing from the
  // link ID generator.
  auto before = Interface::create(only_name());
  auto intf = Interface::create(p);
  auto after = Interface::create(only_name());
  ASSERT_TRUE(before.ok() && intf.ok() && after.ok());
  EXPECT_EQ(intf->local_link_id(), 77);
  EXPECT_EQ(after->local_link_id(), before->local_link_id() + 1);
}

TEST(InterfaceTest, ConfiguredValuesAreTakenOver) {
  auto p = only_name();
  p.lie_tx_port = 20001;
  p.lie_rx_port = 20002;
  p.tie_rx_port = 20003;
  // A negative distance is accepted. The validation table rejects only 0.
  p.distance = -4;
  p.bandwidth = 40000;
  p.lie_multicast_group = (int64_t{1} << 32) + 3758096790;  // bits above the low 32 are ignored
  p.nonce = -9;
  auto intf = Interface::create(p);
  ASSERT_TRUE(intf.ok());
  EXPECT_EQ(intf->lie_tx_addr(), SocketAddrV4::loopback(20001));
  EXPECT_EQ(intf->lie_rx_addr(), SocketAddrV4::loopback(20002));
  EXPECT_EQ(intf->flood_server_addr(), SocketAddrV4::loopback(20003));
  EXPECT_EQ(intf->distance(), -4);
  EXPECT_EQ(intf->bandwidth(), 40000);
  // With the high bits dropped, the kept group is the default value again.
  EXPECT_EQ(intf->lie_multicast_group(), 3758096790u);
  EXPECT_EQ(intf->parameters().nonce, -9);
}

TEST(InterfaceTest, ValidationOrderAndErrorCodes) {
  using E = ServiceErrorCode;
  // Each case holds a label, a function pointer that edits the parameters (captureless lambdas
  // convert to it), and the expected error, or nullopt when create must succeed.
  struct Case {
    const char* what;
    void (*set)(LinkCreationParameters&);
    std::optional<E> expected;
  };
  const Case cases[] = {
      {"mtu 255", [](auto& p) { p.mtu_size = 255; }, E::INVALIDMTUSIZE},
      {"mtu 9181", [](auto& p) { p.mtu_size = 9181; }, E::INVALIDMTUSIZE},
      {"mtu negative", [](auto& p) { p.mtu_size = -1500; }, E::INVALIDMTUSIZE},
      {"mtu 256", [](auto& p) { p.mtu_size = 256; }, std::nullopt},
      {"mtu 9180", [](auto& p) { p.mtu_size = 9180; }, std::nullopt},
      {"distance 0", [](auto& p) { p.distance = 0; }, E::INVALIDDISTANCE},
      {"negative distance passes", [](auto& p) { p.distance = -1; }, std::nullopt},
      {"mtu checked before distance",
       [](auto& p) {
         p.distance = 0;
         p.mtu_size = 100;
       },
       E::INVALIDMTUSIZE},
      {"distance checked before ports",
       [](auto& p) {
         p.distance = 0;
         p.tie_rx_port = 80;
       },
       E::INVALIDDISTANCE},
      {"tie_rx_port 1024", [](auto& p) { p.tie_rx_port = 1024; }, E::INVALIDPORT},
      {"tie_rx_port 1025", [](auto& p) { p.tie_rx_port = 1025; }, std::nullopt},
      {"lie_rx_port 1024", [](auto& p) { p.lie_rx_port = 1024; }, E::INVALIDPORT},
      {"lie_tx_port -1", [](auto& p) { p.lie_tx_port = -1; }, E::INVALIDPORT},
      {"lie_tx_port 1025", [](auto& p) { p.lie_tx_port = 1025; }, std::nullopt},
      {"ports checked before multicast group",
       [](auto& p) {
         p.lie_rx_port = 1;
         p.lie_multicast_group = 0x0a000001;
       },
       E::INVALIDPORT},
      {"group 224.0.1.150", [](auto& p) { p.lie_multicast_group = 3758096790; }, std::nullopt},
      {"group 224.0.0.0", [](auto& p) { p.lie_multicast_group = 0xe0000000; }, std::nullopt},
      {"group 239.255.255.255", [](auto& p) { p.lie_multicast_group = 0xefffffff; }, std::nullopt},
      {"group 10.0.0.1", [](auto& p) { p.lie_multicast_group = 0x0a000001; }, E::INVALIDMULTICASTADDRESS},
      {"group 240.0.0.1", [](auto& p) { p.lie_multicast_group = 0xf0000001; }, E::INVALIDMULTICASTADDRESS},
      {"group 223.255.255.255", [](auto& p) { p.lie_multicast_group = 0xdfffffff; }, E::INVALIDMULTICASTADDRESS},
      {"group above 32 bits", [](auto& p) { p.lie_multicast_group = (int64_t{1} << 32) + 3758096790; },
       std::nullopt},
      {"group only above 32 bits", [](auto& p) { p.lie_multicast_group = int64_t{0xe0} << 32; },
       E::INVALIDMULTICASTADDRESS},
      {"link id 0", [](auto& p) { p.local_link_id = 0; }, E::INVALIDLINKID},
      {"multicast group checked before link id",
       [](auto& p) {
         p.local_link_id = 0;
         p.lie_multicast_group = 1;
       },
       E::INVALIDMULTICASTADDRESS},
  };
  // Each case starts from fresh parameters, so no case's edits carry into the next.
  for (const auto& c : cases) {
    auto p = only_name();
    c.set(p);
    auto intf = Interface::create(p);
    if (c.expected) {
      ASSERT_FALSE(intf.ok()) << c.what;
      EXPECT_EQ(intf.error(), *c.expected) << c.what;
    } else {
      // On an unexpected failure, the message also prints the error's name.
      ASSERT_TRUE(intf.ok()) << c.what << ": " << models::services::to_string(intf.error());
      EXPECT_EQ(check_params(*intf), std::nullopt) << c.what;
    }
  }
}

TEST(InterfaceTest, PrintableForms) {
  auto p = only_name("if1");
  p.local_link_id = 5;
  p.mtu_size = 1400;
  auto intf = Interface::create(p);
  ASSERT_TRUE(intf.ok());
  // Optional fields print as Some(...) or None. The unique ID differs between runs, so it is
  // substituted in. The doubled braces are fmt escapes for literal braces.
  EXPECT_EQ(ipc::to_debug_string(*intf),
            fmt::format("Interface {{ id: UniqueSystemID({}), parameters: LinkCreationParameters {{ "
                        "interface_name: \"if1\", local_link_id: Some(5), lie_multicast_group: None, "
                        "lie_rx_port: None, lie_tx_port: None, tie_rx_port: None, nonce: None, distance: None, "
                        "mtu_size: Some(1400), bandwidth: None }}, lie_tx_addr: 127.0.0.1:6949, "
                        "lie_rx_addr: 127.0.0.1:6949, flood_server_addr: 127.0.0.1:6950, physicalintfname: None }}",
                        intf->id().raw()));

  // The fields are positional, in the order the expected text lists them. A holdtime of 3500 ms
  // prints as 3 secs and 500000000 nanos.
  Neighbor n{UniqueSystemID(2147483650), 1001, SocketAddrV4::loopback(6950), "leaf1", 2, 1, 100,
             std::chrono::milliseconds(3500), 4096, 4097, std::nullopt, 77,
             models::encoding::NodeCapabilities{true, std::nullopt}, false};
  EXPECT_EQ(fmt::format("{}", n),
            "Neighbor { id: UniqueSystemID(2147483650), systemid: 1001, flood_address: 127.0.0.1:6950, "
            "name: Some(\"leaf1\"), level: Some(2), cost: 1, bandwidth: 100, "
            "holdtime: Duration { secs: 3, nanos: 500000000 }, remote_linkid: Some(4096), local_linkid: 4097, "
            "pod: None, nonce: Some(77), capabilities: Some(NodeCapabilities { flood_reduction: Some(true), "
            "leaf_indications: None }), not_a_ztp_offer: false }");
}

TEST(LinkCreationParametersTest, WireFormRoundTripsAndSkipsUndefinedIDs) {
  LinkCreationParameters p = only_name("x");
  p.local_link_id = 9;
  p.lie_multicast_group = 3758096790;
  p.lie_rx_port = 10000;
  // A port of -2 still round-trips unchanged, so writing and reading apply no validation.
  p.tie_rx_port = -2;
  p.bandwidth = 7;
  auto bytes = thrift::write_to_bytes(p).value();
  auto back = thrift::read_from_bytes<LinkCreationParameters>(bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, p);

  // interface_name (id 1) and an undefined field id 5 (i32 42), then stop.
  const std::vector<uint8_t> with_unknown = {0x0b, 0, 1, 0, 0, 0, 1, 'y', 0x08, 0, 5, 0, 0, 0, 42, 0};
  // Reading skips the unknown field and yields exactly the parameters that only_name("y") builds.
  auto skipped = thrift::read_from_bytes<LinkCreationParameters>(with_unknown);
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(*skipped, only_name("y"));

  // A buffer without the required interface_name must fail, and the error message must name that
  // field.
  const std::vector<uint8_t> without_name = {0x08, 0, 2, 0, 0, 0, 3, 0};
  auto missing = thrift::read_from_bytes<LinkCreationParameters>(without_name);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("LinkCreationParameters.interface_name"), std::string::npos);
}

TEST(ReusableUdpSocketTest, TwoSocketsBindTheSameAddressAndPort) {
  // Port 0 lets the system choose a free port, which the test then reads back through local_addr.
  auto first = bind_reusable_udp_socket(SocketAddrV4::loopback(0));
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  auto addr = first->local_addr();
  ASSERT_TRUE(addr.ok());
  EXPECT_EQ(addr->ip, net::LOOPBACK_V4);
  ASSERT_NE(addr->port, 0);

  // A second bind to the same address and port is expected to succeed.
  auto second = bind_reusable_udp_socket(*addr);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(*second->local_addr(), *addr);

  // Both sockets must be non-blocking and close-on-exec. A recv on an empty socket must return -1
  // with EAGAIN or EWOULDBLOCK instead of blocking.
  for (const auto* s : {&*first, &*second}) {
    EXPECT_TRUE(::fcntl(s->fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(::fcntl(s->fd(), F_GETFD) & FD_CLOEXEC);
    char byte = 0;
    EXPECT_EQ(::recv(s->fd(), &byte, 1, 0), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

TEST(ReusableUdpSocketTest, BindFailureReturnsTheSystemErrorAndKeepsNoDescriptor) {
  // A plain socket without reuse holds the port, so a reusable one cannot join.
  const int plain = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(plain, 0);
  sockaddr_in sa = SocketAddrV4::loopback(0).to_sockaddr();
  ASSERT_EQ(::bind(plain, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(::getsockname(plain, reinterpret_cast<sockaddr*>(&sa), &len), 0);

  const int probe = ::fcntl(0, F_DUPFD_CLOEXEC, 0);  // the lowest free descriptor
  ::close(probe);
  auto taken = bind_reusable_udp_socket(SocketAddrV4::from_sockaddr(sa));
  ASSERT_FALSE(taken.ok());
  // errnum carries the system error number from the failed bind.
  EXPECT_EQ(taken.error().errnum, EADDRINUSE);
  // The lowest free descriptor still equals probe, which shows the failed call left no descriptor
  // open.
  const int again = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  EXPECT_EQ(again, probe);
  ::close(again);
  ::close(plain);
}

TEST(InterfaceTest, AHandleBuiltFromAnInterfaceCarriesTheInterfaceID) {
  auto intf = Interface::create(only_name("if-handle"));
  ASSERT_TRUE(intf.ok());
  const auto id = intf->id();
  // The Interface is moved out of the result into the handle. The handle's id matches the
  // interface's id instead of being a newly drawn one.
  auto handle = routes::AsyncObjectRef<Interface>::from(std::move(intf).value());
  EXPECT_EQ(handle.id(), id);
  // with runs the callable on the held interface and returns its result.
  EXPECT_EQ(handle.with([](const Interface& i) { return i.id(); }), id);
  EXPECT_EQ(handle.downgrade().id(), id);
  // A plain handle still draws a fresh identifier.
  EXPECT_NE(routes::AsyncObjectRef<int>::create(1).id(), id);
}

}  // namespace
}  // namespace rift_foundation::interface
