// The link-state database of one node, run on a thread of its own: the TIE
// store, TIE acceptance and sequence-number bumps, one peering machine per
// peer, the fan-out of every batch of changes to the clients (peers, SPF,
// SPO, FRE, the node and the persistence thread), the initial
// synchronisation of clients that come up and the statistics snapshot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/rw_locked.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/delta.hpp"
#include "rift_foundation/dag_closure/tie_index.hpp"
#include "rift_foundation/enum_array.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"
#include "rift_foundation/ties.hpp"
#include "rift_lsdb/lsdbpeering.hpp"

namespace rift_lsdb {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
namespace ties = rift_foundation::ties;
namespace statistics = rift_foundation::models::statistics;
using rift_extended_structures::uniqueid::LocalIDGenerator;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::ComponentError;
using lsdbpeering::LSDBPeering;

inline constexpr std::size_t INITIAL_SYNC_CHUNK = 100;
inline constexpr std::chrono::seconds LSDB_STATISTICS_INTERVAL{1};
inline constexpr std::size_t LSDB_EVENTS = 512;
// An own TIE whose remaining lifetime falls below this is re-originated.
inline constexpr uint32_t OWN_TIE_REFRESH_SECS = 300;

// The number of the own prefix TIE that holds a prefix: computed from the
// first bits of the masked address, so neighbouring prefixes share a TIE.
uint32_t prefix_tie_nr(const rift_foundation::models::encoding::IPPrefixType& prefix);

// Poll tokens of the LSDBs of the process: 1 to 4096, circular.
const LocalIDGenerator& LSDBLocalTokens();

// The database statistics that the LSDB writes once a second and the node's
// state service reads.
using SharedDatabaseStatistics = rift_foundation::RwLocked<statistics::DatabaseStatisticsMap>;
using DatabaseStatisticsHandle = rift_foundation::SharedRwLocked<statistics::DatabaseStatisticsMap>;

// A stored TIE: a copy of its key and the entry its clients reach through
// weak references.
struct StoredTIE {
  ties::TIEKeyWithLifetime key;
  ties::SharedTIEEntry entry;

  ties::TIEWeakAsyncRef weak_ref(ties::Instant now) const;
  // Raises the sequence number in place under the entry's lock: to the larger
  // of the old number + 1 and the suggestion. Only own TIEs are bumped, so
  // the bump also gives a fresh lifetime.
  void bump_seq_nr(std::optional<uint32_t> suggested, ties::Instant now);
  // The same with a new element, set in the same locked step so that no
  // reader sees the new number with the old content. A refused element
  // leaves the old one and is returned as the error.
  rift_foundation::Result<void, ComponentError<>> reoriginate(rift_foundation::models::encoding::TIEElement element,
                                             ties::Instant now);
};

// The LSDB's record of one fixed client.
template <class RX>
struct LSDBClient {
  ipc::ChannelPair<ipc::FromLSDBIPCMessage, RX> channels;
  std::optional<ties::TIEFilter> filter = std::nullopt;
  bool up = false;
};

// A client waiting for its initial synchronisation at the end of the batch.
struct PendingSync {
  runtime::Sender<ipc::FromLSDBIPCMessage> sender;
  std::string name;
  std::optional<ties::TIEFilter> filter;
};

// The LSDB's end of its link to every component.
struct LSDBLinks {
  ipc::ChannelPair<ipc::FromLSDBIPCMessage, ipc::FromNodeIPCMessage> node;
  ipc::ChannelPair<ipc::FromLSDBIPCMessage, ipc::FromZTPIPCMessage> ztp;
  ipc::ChannelPair<ipc::FromLSDBIPCMessage, ipc::FromFREIPCMessage> fre;
  ipc::ChannelPair<ipc::FromLSDBIPCMessage, ipc::FromSPOIPCMessage> spo;
  ipc::ChannelPair<ipc::FromLSDBIPCMessage, ipc::FromSPFIPCMessage> spf;
  ipc::ChannelPair<ipc::FromLSDBIPCMessage, ipc::FromLSDBOnRedisIPCMessage> redis;
};

// Time and output as the LSDB sees them; tests inject their own.
struct LSDBEnvironment {
  std::function<ties::Instant()> monotonic;                       // none: the steady clock
  std::function<std::chrono::system_clock::time_point()> wall;    // none: the system clock
  std::function<void(std::string_view)> dump;                     // none: standard output
};

// Only filtered entries of a change list; without a filter a copy of all.
std::vector<ties::TIEWeakAsyncRef> filter_changes(const std::vector<ties::TIEWeakAsyncRef>& changes,
                                                  const std::optional<ties::TIEFilter>& filter);

class LSDB {
 public:
  // How serving an event, or a batch, ended the loop. An immediate end skips
  // the "finished with" report, the idle phase, "normal quit" and the dumps.
  struct Exit {
    ComponentError<> result;
    bool immediate = false;
  };

  // Fails when the system refuses the poll's descriptor.
  static rift_foundation::Result<LSDB, ComponentError<>> create(const runtime::Logger& log, std::string name,
                                                                uint64_t systemid, DatabaseStatisticsHandle stats,
                                                                LSDBLinks links, bool dump_on_quit,
                                                                LSDBEnvironment env = {});
  LSDB(const runtime::Logger& log, std::string name, uint64_t systemid, DatabaseStatisticsHandle stats,
       LSDBLinks links, bool dump_on_quit, runtime::Poll poll, LSDBEnvironment env = {});
  LSDB(LSDB&&) noexcept = default;

  static constexpr std::string_view name() { return "LSDB"; }

  // The thread body: start, batches until MoveToIdle or an error, then the
  // idle phase until Quit.
  ComponentError<> run() &&;

  // The same, one step at a time, for a harness that drives the thread.
  std::optional<Exit> start();
  // One wait on the poll, every event it returns, then the end of the batch.
  std::optional<Exit> run_batch();
  // The end of the thread after a batch ended the loop.
  ComponentError<> finish(Exit exit);

  // Folds the counters into the shared record and returns a copy of it.
  statistics::DatabaseStatisticsMap statistics_snapshot();

  // Read by tests and benchmarks on the LSDB's own thread.
  std::size_t size() const { return tiedb_.size(); }
  const StoredTIE* find(const ties::TIEID& id) const;
  uint64_t version_collisions() const { return version_collisions_; }
  uint64_t rejected_ties() const { return rejected_ties_; }
  std::optional<uint16_t> level() const { return level_; }
  const LSDBPeering* peer(UniqueSystemID id) const;
  const std::map<uint64_t, rift_foundation::models::encoding::NodeNeighborsTIEElement>& node_neighbors() const {
    return node_neighbors_;
  }
  uint64_t tie_count(ties::InternalTIETypeType tietype, ties::CompassDirection dir) const;

 private:
  enum class Slot : uint8_t { Unused0, Timer, Unused2, Node, ZTP, SPF, SPO, FRE, Redis };
  using Tokens = rift_foundation::EnumArray<Slot, runtime::Token, 9>;
  using Outcome = std::optional<Exit>;
  using Changes = std::vector<ties::TIEWeakAsyncRef>;

  ties::Instant now() const { return env_.monotonic ? env_.monotonic() : ties::MonotonicClock::now(); }
  statistics::MilliSecsTimeStamp wall_now() const;

  Outcome serve(const runtime::Event& event);
  Outcome serve_timer();
  Outcome serve_node();
  Outcome serve_node_lsdb(ipc::Node2LSDB& message);
  Outcome serve_ztp();
  Outcome serve_spf();
  Outcome serve_spo();
  Outcome serve_fre();
  Outcome serve_redis();
  Outcome serve_peer(runtime::Token token);
  void peer_machine_failed(const LSDBPeering& peer, const lsdbpeering::PeeringFSMError& error) const;
  void peer_event_accepted();

  void accept_suggestion(ties::SuggestedNewTIE&& newtie);
  void bump_request(const ties::TIEKey& tiekey);
  void count_new(const ties::TIEID& id);

  void end_of_batch();
  void originate_own_node_ties();
  void rebuild_node_neighbors();
  std::optional<ties::TIEWeakAsyncRef> rebuild_own_node_tie(ties::CompassDirection dir);
  void refresh_own_ties();

  using PrefixDelta = rift_foundation::delta::DeltaCompareVec<rift_foundation::models::encoding::IPPrefixType, uint32_t>;
  std::vector<ties::TIEID> mod_prefixes(ties::CompassDirection dir, const PrefixDelta& delta);
  Outcome change_local_north_prefixes(const PrefixDelta& delta);
  Outcome serve_spo_transaction(ipc::FromSPOIPCMessage& message);
  Outcome notify_filtered_clients(const Changes& changes);
  Outcome sync_client(const PendingSync& pending);
  Outcome send_snapshot(ties::CompassDirection dir);
  template <class RX>
  void client_up(LSDBClient<RX>& client, std::optional<ties::TIEFilter> filter, std::string_view line);

  void dump();

  runtime::Logger log_;
  runtime::Logger messaging_;
  runtime::Logger prefixes_log_;
  std::string name_;
  uint64_t systemid_;
  std::unordered_map<ties::TIEID, StoredTIE> tiedb_;
  rift_foundation::dag_closure::TIEIndex tie_index_;
  std::map<uint64_t, rift_foundation::models::encoding::NodeNeighborsTIEElement> node_neighbors_;
  std::array<std::array<uint64_t, 4>, 7> tie_counts_{};
  uint64_t version_collisions_ = 0;
  uint64_t rejected_ties_ = 0;
  statistics::MilliSecsTimeStamp last_peer_up_down_timestamp_{};
  std::optional<ties::TIEID> last_newer_tie_received_;
  std::optional<statistics::MilliSecsTimeStamp> last_newer_tie_reception_;
  std::optional<statistics::MilliSecsTimeStamp> last_southbound_routes_;
  std::unordered_map<runtime::Token, LSDBPeering> peers_;
  LSDBClient<ipc::FromNodeIPCMessage> node_;
  LSDBClient<ipc::FromZTPIPCMessage> ztp_;
  LSDBClient<ipc::FromFREIPCMessage> fre_;
  LSDBClient<ipc::FromSPOIPCMessage> spo_;
  LSDBClient<ipc::FromSPFIPCMessage> spf_;
  LSDBClient<ipc::FromLSDBOnRedisIPCMessage> redis_;
  DatabaseStatisticsHandle stats_;
  runtime::Poll poll_;
  std::optional<uint16_t> level_;
  bool dump_on_quit_;
  LSDBEnvironment env_;

  // Working state of the running thread.
  Tokens tokens_{"LSDBSubSystemsTokens"};
  std::optional<runtime::PollTimer<uint8_t>> timer_;
  runtime::Events events_{LSDB_EVENTS};
  Changes changes_;
  std::vector<PendingSync> pending_syncs_;
  std::unordered_set<runtime::Token> quit_tokens_;
  bool rebuild_neighbors_ = false;
  bool rebuild_south_ = false;
  bool rebuild_north_ = false;
  // The south prefix TIEs touched by SPO's open transaction.
  std::optional<std::unordered_set<ties::TIEID>> ongoing_transaction_;
  std::optional<ties::NodeTIECache> node_tie_cache_;
};

}  // namespace rift_lsdb
