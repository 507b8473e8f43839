/*
 * Checks the exact text format_dump builds from an LSDB snapshot and a current time. Each case
 * pairs a snapshot of entries (holding node system id, direction, key list) with the full expected
 * output. All keys share one stamp and one lifetime, so the remaining lifetime and age printed on
 * each key line are the same in every case. The cases demand that an empty snapshot prints nothing
 * and that blocks are ordered by system id, South before North. Entries that tie on both keep
 * their received order.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "topology/dump.hpp"

namespace rift::topology {
namespace {

namespace ties = rift_foundation::ties;
using rift_foundation::ipc::FromTopologyIPCMessage;
using ties::CompassDirection;
using ties::TIEKeyWithLifetime;
using Encoding = rift_foundation::models::encoding::TIETypeType;

// A default-constructed instant stamps every key; the printed age comes only from its distance to
// NOW.
const ties::Instant STAMP{};
// Every key was stamped 2.031 s before the dump.
const ties::Instant NOW = STAMP + std::chrono::milliseconds(2031);

// Every key gets lifetime 600 and STAMP, so every expected key line ends in 598/2.031: the figures
// follow from lifetime 600 and the 2031 ms between STAMP and NOW.
TIEKeyWithLifetime key(CompassDirection dir, uint64_t originator, Encoding type, uint32_t nr, uint32_t seq) {
  return TIEKeyWithLifetime::make(dir, originator, type, nr, seq, 600, STAMP);
}

// One table row: a trace label, the snapshot handed to format_dump and the exact text it must
// return.
struct DumpCase {
  const char* what;
  FromTopologyIPCMessage::LSDBSnap snap;
  std::string printed;
};

TEST(TopologyDump, PrintsEachNodeAndDirectionAsABlock) {
  const auto S = CompassDirection::South;
  const auto N = CompassDirection::North;
  // Within a list, keys are joined by a comma and newline with no comma after the last. The final
  // case uses 2^64-1 to show the system id prints as unsigned, not as -1.
  const std::vector<DumpCase> cases = {
      {"nothing collected", {}, ""},
      {"an empty list", {{{7, N, {}}}},
       "Topology (holding node,TIEs)\n"
       "(\n"
       "    7,\n"
       "    North,\n"
       "    []\n"
       ")\n"},
      {"one key: no comma after it", {{{7, S, {key(S, 7, Encoding::NODETIETYPE, 1, 5)}}}},
       "Topology (holding node,TIEs)\n"
       "(\n"
       "    7,\n"
       "    South,\n"
       "    [\n"
       "        Key+Life: South/7/InternalTIETypeType(NODETIETYPE)/1/5/598/2.031\n"
       "    ]\n"
       ")\n"},
      {"sorted by system id, South before North",
       {{{20, N, {key(N, 20, Encoding::NODETIETYPE, 1, 2)}},
         {3, N, {}},
         {20, S, {key(S, 20, Encoding::NODETIETYPE, 1, 3), key(S, 20, Encoding::PREFIXTIETYPE, 2, 1)}},
         {3, S, {}}}},
       "Topology (holding node,TIEs)\n(\n    3,\n    South,\n    []\n)\n"
       "Topology (holding node,TIEs)\n(\n    3,\n    North,\n    []\n)\n"
       "Topology (holding node,TIEs)\n(\n    20,\n    South,\n    [\n"
       "        Key+Life: South/20/InternalTIETypeType(NODETIETYPE)/1/3/598/2.031,\n"
       "        Key+Life: South/20/InternalTIETypeType(PREFIXTIETYPE)/2/1/598/2.031\n"
       "    ]\n)\n"
       "Topology (holding node,TIEs)\n(\n    20,\n    North,\n    [\n"
       "        Key+Life: North/20/InternalTIETypeType(NODETIETYPE)/1/2/598/2.031\n"
       "    ]\n)\n"},
      {"equal keys keep the received order",
       {{{5, S, {key(S, 9, Encoding::NODETIETYPE, 1, 1)}}, {5, S, {}}, {5, S, {key(S, 8, Encoding::NODETIETYPE, 1, 1)}}}},
       "Topology (holding node,TIEs)\n(\n    5,\n    South,\n    [\n"
       "        Key+Life: South/9/InternalTIETypeType(NODETIETYPE)/1/1/598/2.031\n    ]\n)\n"
       "Topology (holding node,TIEs)\n(\n    5,\n    South,\n    []\n)\n"
       "Topology (holding node,TIEs)\n(\n    5,\n    South,\n    [\n"
       "        Key+Life: South/8/InternalTIETypeType(NODETIETYPE)/1/1/598/2.031\n    ]\n)\n"},
      {"system ids above 2^63 print unsigned", {{{18446744073709551615u, S, {}}}},
       "Topology (holding node,TIEs)\n(\n    18446744073709551615,\n    South,\n    []\n)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The trace label names the failing case, since all cases run inside this one test.
    EXPECT_EQ(format_dump(c.snap, NOW), c.printed);
  }
}

}  // namespace
}  // namespace rift::topology
