#pragma once

// The interrupt signals (Ctrl+C, and SIGTERM and SIGHUP alike) as a queue
// with room for one notification.
// Until Subscribe, an interrupt ends the process as usual; after it, every
// interrupt only notifies, so a shutdown in progress runs to its end.
namespace quenlatch::interrupt {

void Subscribe();

// Blocks until an interrupt has arrived since Subscribe (or since the last
// Wait).
void Wait();

}  // namespace quenlatch::interrupt
