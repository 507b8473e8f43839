// The zero-touch provisioning thread of a node: it feeds the level machine
// from the node's commands, the peers' level offers and a periodic tic,
// answers the node, and publishes its statistics to Redis when the node has
// a Redis connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "rift_foundation/rw_locked.hpp"
#include "rift_foundation/models/redispublisher/shared_connection.hpp"
#include "rift_foundation/component_error.hpp"
#include "rift_foundation/enum_array.hpp"
#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/redispublisher/connection.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "rift_foundation/runtime/poll_timer.hpp"
#include "rift_ztp/client.hpp"
#include "rift_ztp/fsm.hpp"

namespace rift_ztp {

using rift_foundation::ipc::ChannelPair;
using rift_foundation::ipc::FromLSDBIPCMessage;
using rift_foundation::ipc::FromNodeIPCMessage;
using rift_foundation::ipc::FromPeerIPCMessage;
using rift_foundation::ipc::FromSPOIPCMessage;
using rift_foundation::runtime::Token;

using SharedRedis = rift_foundation::models::redispublisher::SharedRedisConnection;

// ZTP's statistics as the node's state service reads them.
using SharedZTPStatistics = rift_foundation::RwLocked<ZTPStatistics>;

// Poll tokens: [1, 4097), wrapping.
const LocalIDGenerator& ZTPLocalTokens();

enum class ZTPSubSystemsTokensIndex : uint8_t {
  Unused,
  Timers,
  ShortTic,
  Statistics,
  Node,
  LSDB,
  SPO,
};
using ZTPSubSystemsTokens = rift_foundation::EnumArray<ZTPSubSystemsTokensIndex, Token, 7>;

inline constexpr std::chrono::milliseconds ZTP_TIC{250};
inline constexpr std::chrono::milliseconds ZTP_FIRST_STATISTICS{10};
inline constexpr std::chrono::nanoseconds ZTP_STATISTICS_INTERVAL =
    std::chrono::seconds(1) + std::chrono::nanoseconds(100'000'000);

class ZTP {
 public:
  using Error = rift_foundation::ComponentError<FromZTPIPCMessage>;
  using LSDBChannel = ChannelPair<FromZTPIPCMessage, FromLSDBIPCMessage>;
  using NodeChannel = ChannelPair<FromZTPIPCMessage, FromNodeIPCMessage>;
  using SPOChannel = ChannelPair<FromZTPIPCMessage, FromSPOIPCMessage>;

  struct Options {
    std::string name;
    SharedRedis redis = nullptr;
    std::optional<std::string> redis_prefix = std::nullopt;  // none: the statistics default
    std::optional<uint16_t> configured_level = std::nullopt;
    std::optional<LeafIndications> leafflags = std::nullopt;
    bool print_statistics = false;
    std::shared_ptr<SharedZTPStatistics> statistics = nullptr;  // none: a record of its own
  };

  static constexpr std::string_view name() { return "ZERO TOUCH PROVISIONING"; }

  // Fails when the poll cannot be created. Nothing is registered yet.
  static rift_foundation::Result<ZTP, Error> create(const Logger& log, Options options, LSDBChannel lsdb,
                                                    NodeChannel node, SPOChannel spo);

  ZTP(ZTP&&) noexcept = default;

  // Runs until Quit (NormalExit) or the first error.
  Error run() &&;

 private:
  ZTP(const Logger& log, Options options, rift_foundation::runtime::Poll poll, LSDBChannel lsdb, NodeChannel node,
      SPOChannel spo);

  using Timer = rift_foundation::runtime::PollTimer<Token>;
  // What handling an event decided: go on, move to the idle phase, or end.
  struct Leave {
    std::optional<Error> error;
  };
  using Step = std::optional<Leave>;

  Error fsm_error(const ZTP_FSM::Error& e) const;
  Step on_timer(Timer& timer);
  Step on_node();
  Step on_peer(Token token);
  Step on_spo();
  Step on_lsdb();
  Step publish_statistics(Timer& timer);
  Error idle(Timer& timer);

  Logger log_;
  Logger loop_log_;
  std::string name_;
  SharedRedis redis_;
  std::string redis_prefix_;
  rift_foundation::runtime::Poll poll_;
  std::shared_ptr<ZTPClientOf<FromLSDBIPCMessage>> lsdb_;
  std::shared_ptr<ZTPClientOf<FromNodeIPCMessage>> node_;
  std::shared_ptr<ZTPClientOf<FromSPOIPCMessage>> spo_;
  std::unordered_map<Token, std::shared_ptr<ZTPClientOf<FromPeerIPCMessage>>> peers_;
  // Peers quitted during the wait being served.
  std::unordered_set<Token> quit_peers_;
  std::unique_ptr<ZTP_FSM> fsm_;
  std::shared_ptr<SharedZTPStatistics> statistics_;
  ZTPStatistics last_published_;
  bool print_statistics_;
  ZTPSubSystemsTokens tokens_{"ZTPSubSystemsTokens"};
};

}  // namespace rift_ztp
