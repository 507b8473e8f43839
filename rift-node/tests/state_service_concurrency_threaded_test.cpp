// The state service under load from every side at once: clients reading on
// their connections while the node adds, updates and removes links and
// refreshes the TIE header map, and components write their statistics.
// Run under ThreadSanitizer, this shows the locking free of races and
// deadlocks.
#include <gtest/gtest.h>

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StateService.h"
#include "support/state_node.hpp"

namespace {

namespace ties = rift_foundation::ties;
namespace encoding = rift_foundation::models::encoding;
namespace statistics = rift_foundation::models::statistics;
using rift_foundation::interface::Interface;
using rift_foundation::interface::Neighbor;
using rift_foundation::routes::AsyncObjectRef;
using rift_node_test::StateNode;

// Eight clients each make 100 calls, so exactly 800 answers are expected. Each round of the node
// thread adds and removes six links.
constexpr int CLIENTS = 8;
constexpr int CALLS_PER_CLIENT = 100;
constexpr int32_t LINKS = 6;

// Calls every reading method in turn; a busy record is asked again.
void client(uint16_t port, int64_t serverid, std::atomic<int>& answered, std::atomic<int>& failed) {
  // Any exception other than a WouldBlock application error, including a failed open or a timeout,
  // ends this client and counts one failure.
  try {
    auto socket = std::make_shared<apache::thrift::transport::TSocket>("127.0.0.1", port);
    // The 30000 ms (30 s) receive timeout bounds each call, so a stuck server shows up as a
    // failure instead of a hang.
    socket->setRecvTimeout(30000);
    auto transport = std::make_shared<apache::thrift::transport::TBufferedTransport>(socket);
    state_idl::StateServiceClient c(std::make_shared<apache::thrift::protocol::TBinaryProtocol>(transport));
    transport->open();
    for (int i = 0; i < CALLS_PER_CLIENT; ++i) {
      for (;;) {
        try {
          // i % 5 cycles through the five reading methods, so each is called 20 times per client.
          switch (i % 5) {
            case 0: {
              state_idl::NodeStatisticsResult r;
              c.get_node_statistics(r, serverid);
              break;
            }
            case 1: {
              state_idl::LinksStatusResult r;
              c.get_links_status(r, serverid, {});
              break;
            }
            case 2: {
              state_idl::LinkIDsResult r;
              c.get_link_ids(r, serverid, "eth");
              break;
            }
            case 3: {
              state_idl::LinksStatisticsResult r;
              c.get_link_statistics(r, serverid, {});
              break;
            }
            default: {
              state_idl::TIEHeadersParameters p;
              p.__set_max_headers(-1);
              state_idl::TIEHeadersResult r;
              c.get_tie_headers(r, serverid, p);
              break;
            }
          }
          // A call counts only once it returns. A WouldBlock retries the same call without
          // advancing i, so each client reaches exactly 100 answers.
          ++answered;
          break;
        } catch (const apache::thrift::TApplicationException& e) {
          if (std::string(e.what()) != "WouldBlock") throw;
        }
      }
    }
    transport->close();
  } catch (...) {
    ++failed;
  }
}

TEST(StateServiceConcurrencyTest, ReadersWhileTheNodeAndComponentsWrite) {
  // The node gets as many workers as there are clients.
  StateNode node({.workers = CLIENTS});
  const auto& context = node.context();
  std::atomic<bool> done{false};

  // The node thread: links come and go, go up and down; TIEs change.
  std::thread links([&] {
    std::vector<std::shared_ptr<ties::Locked<statistics::PeerStatistics>>> stats;
    rift_node::thrift_context::PendingTIERemovals removals;
    rift_node::thrift_context::PendingTIEChanges changes;
    auto neighbor = AsyncObjectRef<Neighbor>::create(Neighbor{.id = rift_foundation::interface::UniqueSystemID::next(),
                                                              .systemid = 9,
                                                              .flood_address = {},
                                                              .local_linkid = 1});
    // Each round adds six interfaces with statistics records, sets each link up with the shared
    // neighbor and back to none, then removes them all. The peer map thus grows and shrinks while
    // clients read it.
    for (uint64_t round = 0; !done; ++round) {
      std::vector<AsyncObjectRef<Interface>> added;
      for (int32_t id = 1; id <= LINKS; ++id) {
        auto intf = Interface::create({.interface_name = "eth" + std::to_string(id), .local_link_id = id});
        auto ref = AsyncObjectRef<Interface>::from(std::move(intf).value());
        auto s = std::make_shared<ties::Locked<statistics::PeerStatistics>>();
        EXPECT_TRUE(context.add_peer(ref, s, encoding::NodeCapabilities::default_capabilities()).ok());
        stats.push_back(s);
        s->with([&](statistics::PeerStatistics& p) { p.lies.lies_received = static_cast<int64_t>(round); });
        added.push_back(ref);
      }
      for (const auto& ref : added) (void)context.set_peer_status(ref.id(), neighbor.downgrade());
      for (const auto& ref : added) (void)context.set_peer_status(ref.id(), std::nullopt);
      for (const auto& ref : added) context.remove_peer(ref.id());
      stats.clear();
      // One key field follows round % 50, so the changes map, keyed by TIE id, keeps at most 50
      // entries. Every seventh round also queues a removal at (round + 25) % 50; for example,
      // round 7 gives 32. Both collections are passed whole on every update.
      const auto key = ties::TIEKeyWithLifetime::make(ties::CompassDirection::South, round % 50,
                                                      encoding::TIETypeType::NODETIETYPE, 0,
                                                      static_cast<uint32_t>(round), 600);
      changes.insert_or_assign(key.id(), ties::TIEWeakAsyncRef{key, {}});
      if (round % 7 == 0)
        removals.insert(ties::TIEID(ties::CompassDirection::South, (round + 25) % 50, encoding::TIETypeType::NODETIETYPE, 0));
      context.update_tie_headers(removals, changes);
    }
  });
  // Components storing their statistics.
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int64_t i = 0; !done; ++i) {
      context.ztpstatistics()->write([&](statistics::ZTPStatistics& s) { s.level_changes = i; });
      context.lsdbstatistics()->write([&](statistics::DatabaseStatisticsMap& s) { s.peers_up = i; });
    }
  });
  writers.emplace_back([&] {
    for (int64_t i = 0; !done; ++i)
      context.nodestatistics()->write([&](statistics::NodeStatistics& s) { s.service_requests_failed = i; });
  });

  // Peer threads counting on their links' records.
  writers.emplace_back([&] {
    for (int64_t i = 0; !done; ++i) {
      // Records are copied out under the read lock and written only after it is released, so the
      // map's lock is never held while a record's own lock is taken.
      std::vector<rift_node::thrift_context::SharedPeerStatistics> records;
      {
        const auto links = context.peersbylinkid()->lock_read();
        for (const auto& [id, peer] : *links) records.push_back(peer->statistics());
      }
      for (const auto& r : records) r->with([&](statistics::PeerStatistics& p) { p.lies.lies_transmitted = i; });
    }
  });

  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < CLIENTS; ++i)
    clients.emplace_back([&] { client(node.port(), static_cast<int64_t>(node.server_instance()), answered, failed); });
  for (auto& t : clients) t.join();
  // done is set only after every client has finished, so the link thread and the writers run for
  // the clients' whole lifetime and are joined afterwards.
  done = true;
  links.join();
  for (auto& t : writers) t.join();

  // Requires no failed client and exactly 8 × 100 = 800 answers.
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(answered.load(), CLIENTS * CALLS_PER_CLIENT);
}

}  // namespace
