// The constructors of the real components and peers, the table every node
// builds its threads with.
#pragma once

#include "rift_node/component_threads.hpp"

namespace rift_node::runhelpers {

const Constructors& real_constructors();

}  // namespace rift_node::runhelpers
