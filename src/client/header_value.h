#pragma once

// The two rules a credential or user-agent value is checked against before it goes into a header.

#include <string_view>

namespace tulv::client {

// What an HTTP header value may hold: tab, 0x20 to 0x7E and 0x80 to 0xFF. An empty value is valid.
bool is_valid_header_value(std::string_view value);

// What gRPC accepts in a text metadata value: 0x20 to 0x7E only. gRPC aborts the process on any
// other byte, so every value we hand it must pass this first.
bool is_valid_grpc_metadata_value(std::string_view value);

}  // namespace tulv::client
