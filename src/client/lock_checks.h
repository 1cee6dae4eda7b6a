#pragma once

// The checks the gRPC library's mutexes make on every lock.
//
// Debian builds the mutexes gRPC locks (Abseil's) as a debug build: each lock and unlock records
// the thread's held locks and looks for a cycle in one lock-order graph shared by the whole
// process, under one global lock. A service call takes dozens of them, so every thread that
// calls, and every watch stream that reads, meets the others at that global lock: a few percent
// of a small write's processor time, more with the watch streams busy. The graph only reports a
// lock order that could deadlock: a debugging aid, which a release build of the library leaves
// out.

namespace tulv::client {

// Stops the lock-order checks from here on, for the whole process. Call at the module's load
// time, before the first channel.
void skip_grpc_lock_order_checks();

}  // namespace tulv::client
