// Everything threads exchange: channel pairs, the message enumerations with
// their printable forms, and the log areas.
#pragma once

#include "rift_foundation/ipc/channel_pair.hpp"
#include "rift_foundation/ipc/debug.hpp"
#include "rift_foundation/ipc/messages.hpp"
#include "rift_foundation/ipc/trace.hpp"
