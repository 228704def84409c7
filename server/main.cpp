// iiface-server: the reference index and management server as a daemon.
//
//   iiface-server --data DIR [--config FILE] [--port N] [--bind HOST] [--write-host-config FILE]
//                 [--log-file FILE] [--log-level N]
//
// Without --config it reads DIR/server.ini, writing a one-share default there first when absent.
// It prints the address it listens on, then serves until SIGINT or SIGTERM.
//
// Exit status: 0 after a stop by signal; 1 when it cannot start (options, configuration, store);
// 2 when another server holds the data directory; 3 when it cannot listen on the address and port.
#include <CLI/CLI.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "server.h"

namespace {

constexpr int kExitCannotStart = 1;
constexpr int kExitDataDirInUse = 2;
constexpr int kExitCannotListen = 3;

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The configuration to serve: the given file, or the data directory's (made from the default).
bool load_config(const std::string& data_dir, std::string path, iiface_server::ServerConfig* config) {
  std::string error;
  if (path.empty()) {
    path = data_dir + "/server.ini";
    if (!file_exists(path)) {
      // Written beside it and renamed into place: a second server started on the same fresh
      // directory (which then fails on the directory's lock) never reads a half-written file.
      std::string temp = path + ".tmp." + std::to_string(getpid());
      std::ofstream out(temp);
      out << iiface_server::ServerConfig::Default(data_dir + "/jobresults").ini_text();
      out.close();
      if (!out || std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());  // result not examined: a leftover temporary file is harmless
        std::cerr << "iiface-server: cannot write the default configuration [" << path << "]\n";
        return false;
      }
      std::cout << "wrote the default configuration " << path << "\n";
    }
  }
  if (!iiface_server::ServerConfig::Load(path, config, &error)) {
    std::cerr << "iiface-server: " << error << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reference index and management server for index_iface"};
  iiface_server::ServerOptions options;
  std::string config_path, host_config_path;
  app.add_option("--data", options.data_dir, "data directory (index, log, default configuration)")->required();
  app.add_option("--config", config_path, "server configuration (INI; see docs/server.md)");
  app.add_option("--port", options.port, "port to listen on; 0 picks a free one")->check(CLI::Range(0, 65535));
  app.add_option("--bind", options.bind_host, "address to listen on");
  app.add_option("--write-host-config", host_config_path, "write a host configuration for the library here");
  app.add_option("--log-file", options.log_file, "log file (default DATA/server.log)");
  app.add_option("--log-level", options.log_level, "log level (-1 errors only ... 7)");
  CLI11_PARSE(app, argc, argv);

  if (mkdir(options.data_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::cerr << "iiface-server: cannot create [" << options.data_dir << "]: " << std::strerror(errno) << "\n";
    return kExitCannotStart;
  }
  iiface_server::ServerConfig config;
  if (!load_config(options.data_dir, config_path, &config)) return kExitCannotStart;

  // The signals are taken by sigwait below; every thread the server starts inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string error;
  iiface_server::StartFailure failure = iiface_server::StartFailure::kNone;
  std::unique_ptr<iiface_server::Server> server = iiface_server::Server::Start(config, options, &error, &failure);
  if (!server) {
    std::cerr << "iiface-server: " << error << "\n";
    return failure == iiface_server::StartFailure::kDataDirInUse   ? kExitDataDirInUse
           : failure == iiface_server::StartFailure::kCannotListen ? kExitCannotListen
                                                                   : kExitCannotStart;
  }
  if (!host_config_path.empty()) {
    error = server->write_host_config(host_config_path, options.data_dir + "/library.log", 1, {});
    if (!error.empty()) {
      std::cerr << "iiface-server: " << error << "\n";
      return kExitCannotStart;
    }
    std::cout << "wrote the host configuration " << host_config_path << "\n";
  }
  std::cout << "listening on " << server->base_url() << "\nport=" << server->port() << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  std::cout << "stopping on signal " << signal_number << std::endl;
  server->Stop();
  return 0;
}
