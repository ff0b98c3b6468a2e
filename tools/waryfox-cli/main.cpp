// waryfox-cli: the operator's command-line client of a running waryfox
// service, over the hub's MQTT broker. See docs/waryfox-cli.md.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <thread>

#include "CliCommands.h"
#include "log/Logger.h"

int main(int argc, char** argv) {
  // SIGINT and SIGTERM are taken by a watcher thread, which stops the
  // command's waits; blocked here before any other thread exists.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::stop_source interrupted;
  std::jthread signals([&](std::stop_token done) {
    const timespec slice{0, 100 * 1000 * 1000};
    while (!done.stop_requested()) {
      if (sigtimedwait(&set, nullptr, &slice) > 0) interrupted.request_stop();
    }
  });

  std::vector<std::string> args(argv + 1, argv + argc);
  bool debug = false;
  for (const auto& a : args) debug = debug || a == "--debug";
  // The bus library's own lines are for debugging; errors reach the user
  // as the command's one-line reason.
  waryfox::log::Logger::Library().SetThreshold(debug ? waryfox::log::Level::kInfo
                                                     : waryfox::log::Level::kPanic);
  waryfox::cli::CliEnvironment env;
  if (const char* v = std::getenv("WARYFOX_MQTT_PASSWORD")) env.password = v;
  if (const char* v = std::getenv("WARYFOX_CLI_CONFIG")) env.operator_file = v;
  if (const char* v = std::getenv("HOME")) env.home = v;
  int code = waryfox::cli::RunCli(args, env, interrupted.get_token(), std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  // Ends without running static destructors: a connection attempt that
  // outlived the time-out may still be at work on its own thread.
  signals.request_stop();
  signals.join();
  std::_Exit(code);
}
