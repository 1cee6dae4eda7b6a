#pragma once

// The protobuf and gRPC libraries write their own diagnostics to standard error. This process
// is a guest inside a JavaScript host whose standard error belongs to its owner, and our own
// events go through structured logging, so both libraries are told to keep quiet.

namespace tulv::client {

// Installs discarding log sinks in protobuf and gRPC. Safe to call from any thread, any number
// of times: only the first call does anything. Whoever builds a client calls it first, since the
// sinks must be in place before the libraries start their own threads.
void silence_library_logging();

}  // namespace tulv::client
