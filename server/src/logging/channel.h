// The channel between log producers and a writer thread: the system's unbounded channel, so no
// producer ever waits on the writer's disk.
#pragma once

#include "system/channel/channel.h"

namespace morvellan_server::logging {

template <class T>
using Channel = system::channel::Channel<T>;

}  // namespace morvellan_server::logging
