// What the simulation reads back from a dispatch queue.
#pragma once

#include <dispatch/dispatch.h>
#include <macos_sim/control.h>

namespace macos_sim {

QueueInfo queue_info(dispatch_queue_t queue);

}  // namespace macos_sim
