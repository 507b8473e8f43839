// The level-determination machine of zero-touch provisioning: it keeps one
// level offer per local peer, derives the highest available level (HAL) and
// the highest level of three-way neighbours (HAT), holds the level down for
// a while after HAL is lost, and sends the node's best offer to the LSDB,
// the node, south prefix origination and every peer that is up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rift_extended_structures/uniqueid.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/models/encoding.hpp"
#include "rift_foundation/models/statistics.hpp"
#include "rift_foundation/runtime/fsm.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/timer_wheel.hpp"
#include "rift_ztp/client.hpp"

namespace rift_ztp {

using rift_extended_structures::uniqueid::LocalIDGenerator;
using rift_extended_structures::uniqueid::UniqueSystemID;
using rift_foundation::ipc::ZTPBestOffer;
using rift_foundation::ipc::ZTPUpdatedOffer;
using rift_foundation::models::encoding::LeafIndications;
using rift_foundation::models::statistics::ZTPStatistics;
using rift_foundation::runtime::Logger;

inline constexpr uint16_t LEAF_LEVEL = 0;
// How long the level is held after HAL was lost while a southbound
// neighbour still offers; without one the hold-down is only a short delay.
inline constexpr std::chrono::nanoseconds ZTP_HOLDDOWN_DURATION = std::chrono::seconds(1);
inline constexpr std::chrono::nanoseconds ZTP_SHORT_HOLDDOWN = std::chrono::milliseconds(10);

// Offer timer instances: [1, 32769), wrapping.
const LocalIDGenerator& OfferInstances();

enum class ZTP_FSMStates : uint8_t { Init, HoldingDown, ComputeBestOffer, UpdatingClients };

enum class ZTP_FSMEvents : uint8_t {
  None,
  Start,
  ChangeLocalLeafIndications,
  ChangeLocalConfiguredLevel,
  NewLocalNeighbor,
  RemoveLocalNeighbor,
  NeighborOffer,
  WithdrawNeighborOffer,
  BetterHAL,
  BetterHAT,
  LostHAL,
  LostHAT,
  ComputationDone,
  ShortTic,
  HoldDownExpired,
  Stop,
};

std::string_view to_string(ZTP_FSMStates s);
std::string_view to_string(ZTP_FSMEvents e);

struct ZTP_Errors {
  enum class Kind : uint8_t {
    WrongTransitionArgumentType,
    LevelComputationError,
    NeighborUnknown,
    StateInconsistency,
    UpdateSendError,
    TimerRangeExceeded,
  };
  Kind kind;
  std::string text = {};  // UpdateSendError only

  // WrongTransitionArgumentType, UpdateSendError("LSDB: Send Error Disconnected")
  std::string to_string() const;
  friend bool operator==(const ZTP_Errors&, const ZTP_Errors&) = default;
};

// The argument that travels with an event into the machine.
struct ZTP_FSMTransitionArguments {
  // The configured level; none: derive it.
  struct Level {
    std::optional<uint16_t> level;
  };
  // The node's leaf flags; only their presence matters.
  struct LeafIndications {
    std::optional<rift_foundation::models::encoding::LeafIndications> flags;
  };
  struct LocalNeighbor {
    UniqueSystemID id;
  };
  struct LocalNeighborChannel {
    UniqueSystemID id;
    std::shared_ptr<ZTPClient> client;
  };
  struct RemoteNeighborOffer {
    UniqueSystemID id;
    ZTPUpdatedOffer offer;
  };
  std::variant<Level, LeafIndications, LocalNeighbor, LocalNeighborChannel, RemoteNeighborOffer> value;
};

using LocalOfferInstanceID = uint64_t;

struct ZTPOfferEntry {
  uint64_t donor = 0;
  LocalOfferInstanceID timerinstance = 0;
  uint16_t level = 0;  // always above LEAF_LEVEL
  bool threeway = false;
  bool southbound = false;
};

// The offers of the local peers, at most one per peer, with HAL and HAT as
// last computed. Timers of replaced offers stay in the wheel; the instances
// map tells which peer, if any, a timer still belongs to.
struct ZTPOffers {
  std::map<UniqueSystemID, ZTPOfferEntry> entries;
  std::unordered_map<LocalOfferInstanceID, UniqueSystemID> instances;
  std::optional<uint16_t> hal;
  std::optional<uint16_t> hat;

  // Each returns the HAL event (if any), then the HAT event.
  std::vector<ZTP_FSMEvents> update_offer(UniqueSystemID id, LocalOfferInstanceID timerinstance, uint64_t donor,
                                          uint16_t level, bool threeway, bool southbound);
  std::vector<ZTP_FSMEvents> remove_offer(UniqueSystemID id);
  bool anysouthbound() const;
  // Drops every offer; HAL and HAT are recomputed without raising events.
  void purge();
  // Ascending donors of the offers at HAL, a neighbour over two links twice.
  std::vector<uint64_t> hal_systems() const;

 private:
  std::vector<ZTP_FSMEvents> recompute();
};

struct ZTP_FSMExtendedState {
  Logger log;
  Logger offerlog;
  ZTPBestOffer last_best_offer;
  ZTPOffers offers;
  rift_foundation::runtime::TimerWheel<LocalOfferInstanceID> offer_timers;
  std::shared_ptr<ZTPClient> sharedlsdbclient;
  std::shared_ptr<ZTPClient> sharednodeclient;
  std::shared_ptr<ZTPClient> sharedspoclient;
  std::map<UniqueSystemID, std::shared_ptr<ZTPClient>> peerclients;
  ZTPStatistics stats;
  std::chrono::nanoseconds holddown_left{0};
  uint64_t short_tic_100ms_multiplier = 0;
  std::optional<uint16_t> configured_level;
  std::optional<LeafIndications> leafflags;
};

// ZTP_FSM feeds one event per call and runs the machine until its queue,
// including the events its actions raise, is empty.
class ZTP_FSM {
 public:
  using Machine = rift_foundation::runtime::StateMachine<ZTP_FSMStates, ZTP_FSMEvents, ZTP_FSMTransitionArguments,
                                                         ZTP_FSMExtendedState, ZTP_Errors>;
  using Error = Machine::Error;
  using Fed = rift_foundation::Result<void, Error>;

  // A tic_resolution below 100 ms is fatal.
  ZTP_FSM(const Logger& log, std::string name, std::shared_ptr<ZTPClient> lsdb, std::shared_ptr<ZTPClient> node,
          std::shared_ptr<ZTPClient> spo, std::chrono::nanoseconds tic_resolution,
          std::optional<uint16_t> configured_level, std::optional<LeafIndications> leafflags);

  Fed start();
  Fed stop();
  Fed short_tic();
  Fed change_local_configured_level(std::optional<uint16_t> level);
  Fed change_local_leaf_indications(std::optional<LeafIndications> flags);
  Fed new_local_neighbor(UniqueSystemID id, std::shared_ptr<ZTPClient> client);
  Fed remove_local_neighbor(UniqueSystemID id);
  Fed withdraw_neighbor_offer(UniqueSystemID id);
  Fed neighbor_offer(UniqueSystemID id, ZTPUpdatedOffer offer);

  const std::string& name() const { return machine_.name(); }
  ZTP_FSMStates state() const { return machine_.state(); }
  const ZTP_FSMExtendedState& extended() const { return machine_.extended(); }
  const std::vector<Machine::Transition>& transitions() const { return machine_.transitions(); }
  // The statistics with hal_offers set to the donors offering at HAL.
  ZTPStatistics statistics_snapshot() const;

 private:
  Fed feed(ZTP_FSMEvents event, std::optional<ZTP_FSMTransitionArguments> arg = std::nullopt);

  Machine machine_;
};

}  // namespace rift_ztp

template <class E>
  requires(std::is_same_v<E, rift_ztp::ZTP_FSMStates> || std::is_same_v<E, rift_ztp::ZTP_FSMEvents>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(E e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift_ztp::to_string(e), ctx);
  }
};

template <>
struct fmt::formatter<rift_ztp::ZTP_Errors> : fmt::formatter<std::string_view> {
  auto format(const rift_ztp::ZTP_Errors& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
