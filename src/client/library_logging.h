#pragma once

// The protobuf and gRPC libraries write their own diagnostics to standard error. This process
// is a guest inside a JavaScript host whose standard error belongs to its owner, so their lines
// go through our structured logging instead, under the targets "grpc" and "protobuf": an event
// raised inside a method's call reaches that instance's log callback, one raised on a library
// thread reaches none (as background work's never does).
//
// Levels: a gRPC error line is a WARN event (the failure itself reaches the caller through the
// call's own status), information DEBUG, debugging TRACE; protobuf's by their own level. gRPC
// formats nothing below its error level, so tracing switched on through its environment
// variables costs nothing either.

#include <grpc/support/log.h>

#include "util/log.h"

namespace tulv::client {

// Installs the sinks in protobuf and gRPC. Safe to call from any thread, any number of times:
// only the first call does anything. Whoever builds a client calls it first, since the sinks
// must be in place before the libraries start their own threads.
void route_library_logging();

// The level a gRPC line of `severity` is raised at.
log::Level grpc_log_level(gpr_log_severity severity);

}  // namespace tulv::client
