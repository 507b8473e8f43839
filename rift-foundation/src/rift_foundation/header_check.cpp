/*
 * Decides whether a received packet header is accepted, returning the first reason to refuse it,
 * and turns each refusal into text. The checks run in a fixed order: major version; sender system
 * ID against our own and against zero; whether undefined levels are allowed; the same-level case;
 * the remote level's presence and range; our own level; and finally the distance between the
 * levels. The first failing check wins, so reordering the checks changes which rejection a header
 * with several faults reports.
 */
#include "rift_foundation/header_check.hpp"

namespace rift_foundation {

using Kind = PacketHeaderRejection::Kind;

// Kinds that carry a received version or level print it in parentheses, as in
// UnacceptableHeaderLevel(30). Other kinds print only their name.
std::string PacketHeaderRejection::to_string() const {
  switch (kind) {
    case Kind::WrongMajorVersion: return fmt::format("WrongMajorVersion({})", value);
    case Kind::RemoteUsesOurOwnSystemID: return "RemoteUsesOurOwnSystemID";
    case Kind::IllegalSystemID: return "IllegalSystemID";
    case Kind::EastWestLinkUnsupported: return "EastWestLinkUnsupported";
    case Kind::UndefinedLevelDisallowed: return "UndefinedLevelDisallowed";
    case Kind::UnacceptableHeaderLevel: return fmt::format("UnacceptableHeaderLevel({})", value);
    case Kind::RemoteUndefinedLevel: return "RemoteUndefinedLevel";
    case Kind::LeafAndRemoteLevelLowerThanHAT: return "LeafAndRemoteLevelLowerThanHAT";
    case Kind::LocalLevelUndefined: return fmt::format("LocalLevelUndefined({})", value);
  }
  return {};
}

std::optional<PacketHeaderRejection> check_packet_header(const models::encoding::PacketHeader& header,
                                                         uint64_t own_systemid, std::optional<uint16_t> own_level,
                                                         std::optional<uint16_t> hat, bool reject_same_level,
                                                         bool allow_undefined_levels) {
  if (header.major_version != models::encoding::PROTOCOL_MAJOR_VERSION)
    return PacketHeaderRejection{Kind::WrongMajorVersion, static_cast<uint16_t>(header.major_version)};
  auto sender = static_cast<uint64_t>(header.sender);
  if (sender == own_systemid) return PacketHeaderRejection{Kind::RemoteUsesOurOwnSystemID};
  if (sender == 0) return PacketHeaderRejection{Kind::IllegalSystemID};

  std::optional<uint16_t> remote;
  if (header.level) remote = static_cast<uint16_t>(*header.level);

  // When allow_undefined_levels is false, a level missing on either side refuses the header here,
  // before any other level check.
  if ((!own_level || !remote) && !allow_undefined_levels) return PacketHeaderRejection{Kind::UndefinedLevelDisallowed};
  if (reject_same_level && own_level && remote && *own_level == *remote)
    return PacketHeaderRejection{Kind::EastWestLinkUnsupported};
  // A header without a level is refused even when undefined levels are allowed; the flag only
  // changes which kind is reported.
  if (!remote) return PacketHeaderRejection{Kind::RemoteUndefinedLevel};
  // Not a level at all (a negative wire value reads as a large one): neither
  // an offer for an undefined node nor something a leaf may accept.
  if (*remote > TOP_OF_FABRIC_LEVEL) return PacketHeaderRejection{Kind::UnacceptableHeaderLevel, *remote};
  // Reached only when undefined levels are allowed. A missing level of our own refuses the header
  // and records the remote level.
  if (!own_level) return PacketHeaderRejection{Kind::LocalLevelUndefined, *remote};

  uint32_t own = *own_level;
  uint32_t theirs = *remote;
  // A leaf (own level 0) accepts any remote level up to the top. The exception is when undefined
  // levels are allowed and a HAT is known: a remote level below the HAT is refused, so with hat 3
  // a remote level of 2 fails.
  if (own == 0) {
    if (allow_undefined_levels && hat && theirs < *hat) return PacketHeaderRejection{Kind::LeafAndRemoteLevelLowerThanHAT};
    return std::nullopt;
  }
  // Any node that is not a leaf accepts a remote level of 0.
  if (theirs == 0) return std::nullopt;
  // Otherwise the levels may differ by at most one. With own level 5, remote levels 4, 5 and 6
  // pass, while 3 and 7 are refused. The 32-bit copies keep own + 1 and theirs + 1 from wrapping.
  if (theirs > own + 1 || theirs + 1 < own) return PacketHeaderRejection{Kind::UnacceptableHeaderLevel, *remote};
  return std::nullopt;
}

}  // namespace rift_foundation
