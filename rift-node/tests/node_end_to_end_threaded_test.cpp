// Nodes with their real components and peers, configured only through
// their configuration services and watched through their state services
// and on the wire (loopback UDP).
#include <dirent.h>
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/net.hpp"
#include "rift_node/real_constructors.hpp"
#include "support/free_port.hpp"
#include "support/loop_node.hpp"
#include "support/thrift_clients.hpp"

// This file's own names, apart from those of the test files it may share a
// unity batch with.
namespace node_end_to_end_threaded_test {

namespace {

using namespace std::chrono_literals;
namespace encoding = rift_foundation::models::encoding;
using rift_node_test::ConfigConnection;
using rift_node_test::LoopNode;
using rift_node_test::StateConnection;

using rift_test::free_udp_port;

// Waits until `done` holds, checking every 50 ms, for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  // The deadline is fixed once, before the first check.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return done();
}

// Where a link sends its LIEs: counts the LIEs of one originator.
class LieListener {
 public:
  // Binds on loopback at the port the link sends its LIEs to, so it receives them in the link's
  // place.
  explicit LieListener(uint16_t port)
      : socket_(rift_foundation::net::bind_udp_socket(rift_foundation::net::SocketAddrV4::loopback(port)).value()) {}
  // LIEs from `originator` received since the last call.
  std::size_t take(int64_t originator) {
    std::size_t lies = 0;
    std::vector<uint8_t> buffer(65536);
    // Reads datagrams until recv_from reports an error, counting along the way.
    for (auto got = socket_.recv_from(buffer); got.ok(); got = socket_.recv_from(buffer)) {
      auto packet = encoding::decode_packet(std::span<const uint8_t>(buffer.data(), got->first));
      // Datagrams that do not decode as packets are skipped.
      if (!packet.ok()) continue;
      // Only LIE packets whose header names `originator` as sender are counted.
      if (std::holds_alternative<encoding::LIEPacket>(packet->content.value) && packet->header.sender == originator)
        ++lies;
    }
    return lies;
  }

 private:
  rift_foundation::net::UdpSocket socket_;
};

// One node of these tests: its services and the calls made on them.
class ServedNode {
 public:
  // Both service ports are free TCP ports chosen before the node exists; they are stored so that
  // the calls below can connect.
  ServedNode() {
    LoopNode::Options options;
    options.state_port = state_port = rift_test::free_tcp_port();
    options.config_port = config_port = rift_test::free_tcp_port();
    node.emplace(options, rift_node::runhelpers::real_constructors());
    // The node's first answer must be present before any call is made.
    EXPECT_TRUE(node->next_answer().has_value());
    serverid = static_cast<int64_t>(node->server_instance());
  }

  // Each call opens its own configuration connection. It returns the systemid on success and the
  // error code otherwise, so a caller compares the result with the systemid it asked for.
  int64_t create(int64_t systemid, int16_t level) {
    config_idl::NodeCreationParameters p;
    p.__set_name("node" + std::to_string(systemid));
    p.systemid = systemid;
    p.__set_level(level);
    config_idl::NodeCreationResult r;
    ConfigConnection(config_port)->create_node(r, serverid, p);
    return r.__isset.systemid ? r.systemid : static_cast<int64_t>(r.error);
  }
  int32_t create_link(const std::string& name, uint16_t lie_rx, uint16_t lie_tx, uint16_t tie_rx) {
    config_idl::LinkCreationParameters p;
    p.interface_name = name;
    // The IDL port fields are i16, so ports above 32767 become negative in these casts.
    p.__set_lie_rx_port(static_cast<int16_t>(lie_rx));
    p.__set_lie_tx_port(static_cast<int16_t>(lie_tx));
    p.__set_tie_rx_port(static_cast<int16_t>(tie_rx));
    config_idl::LinkCreationResult r;
    ConfigConnection(config_port)->create_link(r, serverid, p);
    return r.__isset.linkid ? r.linkid : static_cast<int32_t>(r.error);
  }
  int32_t start_link(int32_t link) {
    config_idl::LinkStartResult r;
    ConfigConnection(config_port)->start_link(r, serverid, link);
    return r.__isset.linkid ? r.linkid : static_cast<int32_t>(r.error);
  }
  int32_t stop_link(int32_t link) {
    config_idl::LinkStartResult r;
    ConfigConnection(config_port)->stop_link(r, serverid, link);
    return r.__isset.linkid ? r.linkid : static_cast<int32_t>(r.error);
  }
  int64_t destroy() {
    config_idl::NodeCreationResult r;
    ConfigConnection(config_port)->destroy_node(r, serverid);
    return r.__isset.systemid ? r.systemid : static_cast<int64_t>(r.error);
  }
  // Link status by link id, for all links; an empty LinkIDSelection is passed.
  std::map<int32_t, state_idl::LinkStatus> links() {
    state_idl::LinksStatusResult r;
    StateConnection(state_port)->get_links_status(r, serverid, state_idl::LinkIDSelection{});
    return r.result;
  }
  // The originators of the node TIEs the node holds; none while the map is
  // busy ("WouldBlock").
  std::optional<std::set<int64_t>> node_tie_originators() {
    // A TApplicationException from the state service, such as the busy map, becomes nullopt so
    // that polling simply tries again.
    try {
      state_idl::TIEHeadersResult r;
      StateConnection(state_port)->get_tie_headers(r, serverid, state_idl::TIEHeadersParameters{});
      std::set<int64_t> out;
      for (const auto& h : r.result)
        if (h.tieid.tietype == state_idl::TIETypeType::NODETIETYPE) out.insert(h.tieid.originator);
      return out;
    } catch (const apache::thrift::TApplicationException&) {
      return std::nullopt;
    }
  }

  uint16_t state_port = 0;
  uint16_t config_port = 0;
  int64_t serverid = 0;
  // Held in an optional so it can be built in the constructor body, after the ports are known.
  std::optional<LoopNode> node;
};

TEST(NodeEndToEnd, StartLinkSendsLIEsAndStopLinkStopsThem) {
  ServedNode n;
  ASSERT_EQ(n.create(1001, 1), 1001);
  const uint16_t lie_rx = free_udp_port();
  const uint16_t lie_tx = free_udp_port();
  // Listens on the link's LIE transmit port, the address its LIEs are sent to.
  LieListener listener(lie_tx);
  const int32_t link = n.create_link("eth0", lie_rx, lie_tx, free_udp_port());
  ASSERT_GT(link, 0);
  EXPECT_EQ(n.start_link(link), link);
  std::size_t lies = 0;
  // LIEs are summed over polls until at least two have arrived.
  EXPECT_TRUE(eventually([&] { return (lies += listener.take(1001)) >= 2; }));
  EXPECT_EQ(n.stop_link(link), link);
  // LIEs sent before the stop took effect are drained and discarded.
  std::this_thread::sleep_for(500ms);
  (void)listener.take(1001);
  std::this_thread::sleep_for(3s);
  // Three quiet seconds after the drain show that no LIEs are being sent.
  EXPECT_EQ(listener.take(1001), 0u);
  EXPECT_EQ(n.destroy(), 1001);
  // destroy_node returns the systemid and makes the node loop end with NormalExit.
  EXPECT_EQ(n.node->end_text(), "NormalExit");
}

// Counts names not starting with '.', which leaves out "." and "..".
std::size_t entries(const char* directory) {
  std::size_t n = 0;
  if (DIR* d = opendir(directory)) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Two nodes with one link between them reach three-way adjacency and
// exchange their node TIEs; both stop on destroy_node.
void two_nodes_round() {
  ServedNode a;
  ServedNode b;
  ASSERT_EQ(a.create(2001, 1), 2001);
  // The two nodes are created with different levels, 1 and 0.
  ASSERT_EQ(b.create(2002, 0), 2002);
  const uint16_t a_lie = free_udp_port();
  const uint16_t b_lie = free_udp_port();
  // The links are cross-wired: each one transmits to the other's LIE receive port.
  const int32_t a_link = a.create_link("a-b", a_lie, b_lie, free_udp_port());
  const int32_t b_link = b.create_link("b-a", b_lie, a_lie, free_udp_port());
  ASSERT_GT(a_link, 0);
  ASSERT_GT(b_link, 0);
  EXPECT_EQ(a.start_link(a_link), a_link);
  EXPECT_EQ(b.start_link(b_link), b_link);

  // True once the link is up and its neighbour's originator is the other node.
  const auto up_to = [](ServedNode& n, int32_t link, int64_t neighbour) {
    return eventually([&] {
      const auto links = n.links();
      const auto found = links.find(link);
      return found != links.end() && found->second.up && found->second.__isset.neighbor &&
             found->second.neighbor.originator == neighbour;
    });
  };
  EXPECT_TRUE(up_to(a, a_link, 2002));
  EXPECT_TRUE(up_to(b, b_link, 2001));
  // True once the other node's node TIE is held; a busy map (nullopt) counts as not yet.
  const auto holds = [](ServedNode& n, int64_t other) {
    return eventually([&] {
      const auto originators = n.node_tie_originators();
      return originators && originators->contains(other);
    });
  };
  EXPECT_TRUE(holds(a, 2002));
  EXPECT_TRUE(holds(b, 2001));

  EXPECT_EQ(a.destroy(), 2001);
  EXPECT_EQ(b.destroy(), 2002);
  EXPECT_EQ(a.node->end_text(), "NormalExit");
  EXPECT_EQ(b.node->end_text(), "NormalExit");
}

TEST(NodeEndToEnd, TwoNodesMeetAndStopTenTimesLeavingNoThreadOrDescriptor) {
  two_nodes_round();  // the process-wide task pool starts here
  if (HasFatalFailure()) return;
  // The baseline is taken after the first round, so threads that stay on from that round's pool
  // are included.
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t descriptors = entries("/proc/self/fd");
  for (int round = 1; round < 10; ++round) {
    two_nodes_round();
    if (HasFatalFailure()) return;
  }
  // Up to 10 s is allowed for the threads and descriptors of the last round to go away.
  EXPECT_TRUE(eventually([&] { return entries("/proc/self/task") == threads; }, 10s)) << entries("/proc/self/task");
  EXPECT_TRUE(eventually([&] { return entries("/proc/self/fd") == descriptors; }, 10s)) << entries("/proc/self/fd");
}

}  // namespace

}  // namespace node_end_to_end_threaded_test
