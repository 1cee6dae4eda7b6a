// Serves the probe service outside Node: prints {"port":N} once listening and stops when its
// standard input closes.
//   node_grpc_probe_server [--tls CERT KEY]

#include <cstdio>
#include <iostream>
#include <string>

#include "testing/node_grpc_probe/probe_service.h"

int main(int argc, char** argv) {
  std::optional<tulv::probe::TlsFiles> tls;
  if (argc == 4 && std::string(argv[1]) == "--tls") {
    tls = tulv::probe::TlsFiles{argv[2], argv[3]};
  } else if (argc != 1) {
    std::cerr << "usage: node_grpc_probe_server [--tls CERT KEY]\n";
    return 2;
  }
  std::string error;
  auto server = tulv::probe::ProbeServer::start(tls, &error);
  if (!server) {
    std::cerr << error << "\n";
    return 1;
  }
  std::cout << "{\"port\":" << server->port() << "}" << std::endl;
  while (std::getchar() != EOF) {
  }
  return 0;
}
