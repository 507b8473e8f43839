// The south prefix origination thread of a node: it feeds the origination
// machine with the LSDB's TIE changes, ZTP's level and its own hold-down
// expiries, announces itself to the LSDB when the machine is ready, publishes
// its statistics to Redis when the node has a Redis connection, and takes part
// in the node's two-phase shutdown (MoveToIdle, then Quit).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/enum_array.hpp"
#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"
#include "rift_spo/fsm.hpp"

namespace rift_spo {

using fsm::FromSPO_FSMMessage;
using rift_extended_structures::uniqueid::LocalIDGenerator;
using rift_foundation::ipc::ChannelPair;
using rift_foundation::ipc::FromLSDBIPCMessage;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromSPOIPCMessage;
using rift_foundation::ipc::FromZTPIPCMessage;
using rift_foundation::runtime::Logger;
using rift_foundation::runtime::Token;

using SharedRedis = rift_foundation::models::redispublisher::SharedRedisConnection;

// Poll tokens: [1, 4097), wrapping.
const LocalIDGenerator& SPOLocalTokens();

enum class SPOSubSystemsTokensIndex : uint8_t {
  Unused,
  Timers,
  Statistics,
  HoldDown,
  Node,
  ZTP,
  LSDB,
  FSM,
};
using SPOSubSystemsTokens = rift_foundation::EnumArray<SPOSubSystemsTokensIndex, Token, 8>;

// The timer's tick: one per hold-down.
inline constexpr std::chrono::nanoseconds SPO_TIMERS_RES = fsm::SPO_FSM::holddown_duration();
inline constexpr std::chrono::milliseconds SPO_FIRST_STATISTICS{10};
inline constexpr std::chrono::nanoseconds SPO_STATISTICS_INTERVAL =
    std::chrono::seconds(1) + std::chrono::nanoseconds(100'000'000);

// The TIEs the thread asks the LSDB for, sorted by TIE type, then direction.
rift_foundation::ties::TIEFilter spo_tie_filter();

class SPO {
 public:
  using Error = rift_foundation::ComponentError<FromSPOIPCMessage>;
  using NodeChannel = ChannelPair<FromSPOIPCMessage, FromNodeIPCMessage>;
  using LSDBChannel = ChannelPair<FromSPOIPCMessage, FromLSDBIPCMessage>;
  using ZTPChannel = ChannelPair<FromSPOIPCMessage, FromZTPIPCMessage>;

  struct Options {
    std::string name;
    std::optional<uint16_t> level = std::nullopt;
    SharedRedis redis = nullptr;
    std::optional<std::string> redis_prefix = std::nullopt;  // none: the statistics default
    bool dump_stats_on_quit = false;
  };

  static constexpr std::string_view name() { return "SOUTH PREFIX ORIGINATION"; }

  // Fails with IOError when the poll, the machine's channel or the timer
  // cannot get a descriptor. Nothing is registered yet.
  static rift_foundation::Result<SPO, Error> create(const Logger& log, uint64_t own_system_id, Options options,
                                                    NodeChannel node, LSDBChannel lsdb, ZTPChannel ztp);

  SPO(SPO&&) noexcept = default;

  // Runs until Quit (NormalExit) or the first error.
  Error run() &&;

 private:
  using Timer = rift_foundation::runtime::PollTimer<Token>;
  // What handling an event decided: none while the loop goes on.
  using Step = std::optional<Error>;

  SPO(const Logger& log, Options options, NodeChannel node, LSDBChannel lsdb,
      ZTPChannel ztp, fsm::SPO_FSM machine, rift_foundation::runtime::Receiver<FromSPO_FSMMessage> fsm_rx,
      rift_foundation::runtime::Poll poll, Timer timer);

  Step loop();
  Step on_timer();
  Step on_fsm_channel();
  Step on_node();
  Step on_ztp();
  Step on_lsdb();
  Step publish_statistics();
  // A failed feeding: the machine is stopped and the run ends.
  Error fsm_failed(const fsm::FSMError& error);
  Step stop_machine();
  void cancel_holddown();

  Logger log_;
  Logger messaging_log_;
  Logger ties_log_;
  std::string name_;
  NodeChannel node_;
  LSDBChannel lsdb_;
  ZTPChannel ztp_;
  fsm::SPO_FSM fsm_;
  rift_foundation::runtime::Receiver<FromSPO_FSMMessage> fsm_rx_;
  rift_foundation::runtime::Poll poll_;
  Timer timer_;
  std::optional<rift_foundation::runtime::Timeout> holddown_timeout_;
  SharedRedis redis_;
  std::string stats_prefix_;
  rift_foundation::models::statistics::SPOStatistics last_published_stats_;
  bool dump_stats_on_quit_;
  SPOSubSystemsTokens tokens_{"SPOSubSystemsTokens"};
};

}  // namespace rift_spo
