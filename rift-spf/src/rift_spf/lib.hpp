// The SPF thread of a node: feeds the SPF machine from the node, the LSDB,
// the RIB and its hold-down timer, tells the LSDB it is up once the RIB is,
// publishes its statistics to Redis when the node has a connection, and
// takes part in the node's two-phase shutdown (MoveToIdle, then Quit).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "rift_foundation/component_error.hpp"
#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/rw_locked.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"
#include "rift_spf/fsm.hpp"

namespace rift_spf {

using fsm::FromSPF_FSMMessage;
using rift_foundation::ipc::ChannelPair;
using rift_foundation::ipc::FromLSDBIPCMessage;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromRIBIPCMessage;
using rift_foundation::ipc::FromSPFIPCMessage;
using rift_foundation::models::statistics::SPFStatisticsMap;
using rift_foundation::runtime::Token;

using SharedRedis = rift_foundation::models::redispublisher::SharedRedisConnection;
using SPFError = rift_foundation::ComponentError<FromSPFIPCMessage>;

// SPF's statistics as the node's state service reads them: the node's own
// record, shared.
using SharedSPFStatistics = rift_foundation::RwLocked<SPFStatisticsMap>;

inline constexpr std::chrono::milliseconds SPF_FIRST_STATISTICS{10};
inline constexpr std::chrono::nanoseconds SPF_STATISTICS_INTERVAL =
    std::chrono::seconds(1) + std::chrono::nanoseconds(100'000'000);

class SPF {
 public:
  using NodeChannel = ChannelPair<FromSPFIPCMessage, FromNodeIPCMessage>;
  using LSDBChannel = ChannelPair<FromSPFIPCMessage, FromLSDBIPCMessage>;
  using RIBChannel = ChannelPair<FromSPFIPCMessage, FromRIBIPCMessage>;

  struct Options {
    std::string name;
    uint64_t own_system_id = 0;
    SharedRedis redis = nullptr;
    std::optional<std::string> stats_prefix = std::nullopt;  // none: the statistics default
    std::shared_ptr<SharedSPFStatistics> shared_stats = nullptr;  // none: a record of its own
    bool dump_stats_on_quit = false;
    bool suppress_own_next_hop = false;
  };

  static constexpr std::string_view name() { return "SPF"; }

  // Fails with IOError when the poll, the machine's channel or the timer
  // cannot get a descriptor.
  static rift_foundation::Result<SPF, SPFError> create(const rift_foundation::runtime::Logger& log, Options options,
                                                       NodeChannel node, LSDBChannel lsdb, RIBChannel rib);

  SPF(SPF&&) noexcept = default;

  // Runs until the node's Quit (NormalExit) or the error that ended the run.
  SPFError run() &&;

 private:
  using Timer = rift_foundation::runtime::PollTimer<Token>;

  SPF(const rift_foundation::runtime::Logger& log, Options options, NodeChannel node, LSDBChannel lsdb,
      RIBChannel rib, rift_foundation::runtime::Receiver<FromSPF_FSMMessage> fsm_rx,
      std::unique_ptr<fsm::SPF_FSM> machine, rift_foundation::runtime::Poll poll, Timer timer);

  std::optional<SPFError> loop();
  std::optional<SPFError> on_timer();
  std::optional<SPFError> on_fsm();
  std::optional<SPFError> on_node();
  std::optional<SPFError> on_lsdb();
  std::optional<SPFError> on_rib();
  std::optional<SPFError> publish_statistics();
  // A failed feed: logged, the machine stopped, the run ends.
  SPFError fsm_failed(const fsm::FSMError& error);
  void cancel_holddown();

  rift_foundation::runtime::Logger log_;
  rift_foundation::runtime::Logger messaging_log_;
  rift_foundation::runtime::Logger ties_log_;
  std::unique_ptr<fsm::SPF_FSM> fsm_;
  NodeChannel node_;
  LSDBChannel lsdb_;
  RIBChannel rib_;
  rift_foundation::runtime::Receiver<FromSPF_FSMMessage> fsm_rx_;
  rift_foundation::runtime::Poll poll_;
  Timer timer_;
  std::string name_;
  std::optional<rift_foundation::runtime::Timeout> holddown_timeout_;
  SharedRedis redis_;
  std::string stats_prefix_;
  SPFStatisticsMap last_published_stats_;
  std::shared_ptr<SharedSPFStatistics> shared_stats_;
  bool dump_stats_on_quit_;
  Token timer_token_{};
  Token node_token_{};
  Token lsdb_token_{};
  Token rib_token_{};
  Token fsm_token_{};
  Token holddown_tag_{};
  Token statistics_tag_{};
};

}  // namespace rift_spf
