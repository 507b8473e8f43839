// Signal dispositions the program sets before anything else.
#pragma once

namespace rift::main {

// A peer or Redis server that goes away must fail the write, not end the
// process.
void ignore_sigpipe();

}  // namespace rift::main
