#pragma once
// The signaling task's queues: the shared bounded queue's sending and receiving ends.

#include "common/bounded_queue.hpp"

namespace quelto::signaling {

using quelto::make_queue;
using quelto::QueueReceiver;
using quelto::QueueSender;

}  // namespace quelto::signaling
