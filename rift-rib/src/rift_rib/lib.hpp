// The RIB thread of a node: applies SPF's route and next-hop downloads and
// the node's interface prefixes to the RIB machine, hands what changed and
// the routing-table statistics to the RIB's Redis mirror when the node has a
// Redis connection, tells SPF that the RIB is up, and takes part in the
// node's two-phase shutdown (MoveToIdle, then Quit).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rift_foundation/rw_locked.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"
#include "rift_rib/fsm.hpp"

namespace rift_rib {

using rift_foundation::ipc::ChannelPair;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromRIBIPCMessage;
using rift_foundation::ipc::FromRIBOnRedisIPCMessage;
using rift_foundation::ipc::FromSPFIPCMessage;
using rift_foundation::models::statistics::RoutingTableStatistics;
using rift_foundation::runtime::Token;

using RIBError = rift_foundation::ComponentError<FromRIBIPCMessage>;
using SharedRedis = rift_foundation::models::redispublisher::SharedRedisConnection;

// The RIB's statistics as the node's state service reads them.
using SharedRoutingTableStatistics = rift_foundation::RwLocked<RoutingTableStatistics>;

inline constexpr std::chrono::seconds RIB_TIMER_TICK{1};
inline constexpr std::chrono::milliseconds RIB_FIRST_STATISTICS{10};
inline constexpr std::chrono::seconds RIB_STATISTICS_INTERVAL{1};

class RIB {
 public:
  using NodeLink = ChannelPair<FromRIBIPCMessage, FromNodeIPCMessage>;
  using SPFLink = ChannelPair<FromRIBIPCMessage, FromSPFIPCMessage>;
  // The thread only sends on it; the mirror's up notice stays unread.
  using PersistenceLink = ChannelPair<FromRIBIPCMessage, FromRIBOnRedisIPCMessage>;

  struct Options {
    std::string name;
    uint64_t systemid = 0;
    std::shared_ptr<SharedRoutingTableStatistics> statistics = nullptr;  // none: a record of its own
    // Present only when the node runs with a Redis URL: the switch for every
    // hand-over to the mirror. The thread sends no command on it.
    SharedRedis redis = nullptr;
    std::optional<std::string> statistics_prefix = std::nullopt;  // none: the statistics default
    // The prefix of the mirror's route and next-hop keys, as the node builds it.
    std::optional<std::string> encoding_prefix = std::nullopt;
    bool dump = false;
  };

  // Fails when the poll cannot be created.
  static rift_foundation::Result<RIB, RIBError> create(const rift_foundation::runtime::Logger& log, Options options,
                                                       NodeLink node, SPFLink spf, PersistenceLink persistence);
  RIB(RIB&&) noexcept = default;

  static constexpr std::string_view name() { return "RIB"; }

  // Runs until Quit (NormalExit) or the first error.
  RIBError run() &&;

  const fsm::RIB_FSM& machine() const { return machine_; }

 private:
  using Timer = rift_foundation::runtime::PollTimer<Token>;
  // What one event decided: nothing (go on), or the outcome that ends the loop.
  using Step = std::optional<RIBError>;

  RIB(const rift_foundation::runtime::Logger& log, Options options, rift_foundation::runtime::Poll poll,
      NodeLink node, SPFLink spf, PersistenceLink persistence);

  Step on_spf();
  Step on_spf2rib(rift_foundation::ipc::SPF2RIB message);
  Step on_node();
  // A failed statistics pass ends the run at once, without the exit steps.
  std::optional<RIBError> on_timer(Timer& timer);
  std::optional<RIBError> statistics_pass(Timer& timer);
  void hand_over_routes(const std::vector<fsm::IPPrefixType>& prefixes);
  void hand_over_nexthops(const std::vector<int64_t>& ids);
  RIBError fsm_failed(const fsm::FSMError& error);
  void stop_machine();
  RIBError finish(RIBError outcome);

  rift_foundation::runtime::Logger log_;
  rift_foundation::runtime::Logger messaging_log_;
  rift_foundation::runtime::Logger redis_log_;
  rift_foundation::runtime::Logger prefixes_log_;
  fsm::RIB_FSM machine_;
  NodeLink node_;
  SPFLink spf_;
  PersistenceLink persistence_;
  rift_foundation::runtime::Poll poll_;
  std::string name_;
  SharedRedis redis_;
  std::string statistics_prefix_;
  std::optional<std::string> encoding_prefix_;
  RoutingTableStatistics last_published_;
  std::shared_ptr<SharedRoutingTableStatistics> statistics_;
  bool dump_;
  Token timer_token_{};
  Token spf_token_{};
  Token node_token_{};
  Token statistics_tag_{};
};

}  // namespace rift_rib
