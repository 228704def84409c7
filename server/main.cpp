// iiface-server: the reference index and management server as a daemon.
//
//   iiface-server --data DIR [--config FILE] [--port N] [--bind HOST] [--write-host-config FILE]
//                 [--log-file FILE] [--log-level N] [--store URL]
//
// Without --config it reads DIR/server.ini, writing a one-share default there first when absent.
// It prints the address it listens on, then serves until SIGINT or SIGTERM.
//
// Exit status (the numbers mean what they mean for iiface): 0 after a stop by signal; 1 when it
// cannot start (configuration, store); 2 for wrong arguments; 4 when another server holds the data
// directory; 5 when it cannot listen on the address and port.
#include <CLI/CLI.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "server.h"
#include "text_file.h"
#include "zo_file.h"

namespace {

constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDataDirInUse = 4;
constexpr int kExitCannotListen = 5;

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
      // A second server started on the same fresh directory (which then fails on the directory's
      // lock) never reads a half-written file.
      error = iiface_server::write_text_file(path, iiface_server::ServerConfig::Default(data_dir + "/jobresults").ini_text());
      if (!error.empty()) {
        std::cerr << "iiface-server: cannot write the default configuration: " << error << "\n";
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

// Parses the command line: -1 to go on, else the exit code (help and version print and exit 0; a
// parse error is reported on one line and exits with the usage code, not the parser's own numbers).
int parse_arguments(CLI::App& app, int argc, char** argv) {
  try {
    app.parse(argc, argv);
    return -1;
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::cerr << "iiface-server: " << e.what() << " (see iiface-server --help)\n";
    return kExitUsage;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Reference index and management server for index_iface"};
  app.set_version_flag("--version", "iiface-server " IIFACE_VERSION, "print the program's name and version");
  iiface_server::ServerOptions options;
  std::string config_path, host_config_path;
  app.add_option("--data", options.data_dir, "data directory (index, log, default configuration)")->required();
  app.add_option("--config", config_path, "server configuration (INI; see docs/server.md)");
  app.add_option("--port", options.port, "port to listen on; 0 picks a free one")->check(CLI::Range(0, 65535));
  app.add_option("--bind", options.bind_host, "address to listen on");
  app.add_option("--write-host-config", host_config_path, "write a host configuration for the library here");
  app.add_option("--store", options.store,
                 "the store: a postgresql:// URL shared by several servers (default: SQLite in DATA/index.db)")
      ->check([](const std::string& url) {
        return iiface_server::Store::is_pg_url(url) ? std::string() : std::string("--store takes a postgresql:// URL");
      });
  app.add_option("--log-file", options.log_file, "log file (default DATA/server.log)");
  app.add_option("--log-level", options.log_level, "log level (-1 errors only ... 7 tracing)")
      ->check(CLI::Range(-1, 7));
  app.add_option("--max-body", options.max_body_bytes, "longest request body in bytes; longer ones are answered 413")
      ->check(CLI::Range(size_t{1}, size_t{1} << 40));
  app.add_flag("--durable", options.durable, "sync every applied transaction to disk before it is complete");
  if (int code = parse_arguments(app, argc, argv); code >= 0) return code;

  if (CZoError err = CZoDirectory::Create(options.data_dir.c_str(), false); err.IsError()) {
    std::cerr << "iiface-server: cannot create [" << options.data_dir << "]: " << err.AsString() << "\n";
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
