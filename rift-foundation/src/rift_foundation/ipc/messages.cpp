/*
 * Builds once, on first use, the empty systems list that default ZTPBestOffers share.
 */
#include "rift_foundation/ipc/messages.hpp"

namespace rift_foundation::ipc {

ZTPBestOffer::Systems ZTPBestOffer::no_systems() {
  static const Systems none = std::make_shared<const std::vector<uint64_t>>();
  return none;
}

}  // namespace rift_foundation::ipc
