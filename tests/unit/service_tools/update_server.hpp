#pragma once
// The HTTPS server of the update tests (tests/data/update/https_server.py) as a child
// process on 127.0.0.1, with its own folder: files put in it are served, every request
// is recorded, and its test CA is the only one the update client trusts.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.hpp"

extern char** environ;

namespace quelto::testing {

class UpdateServer {
 public:
  explicit UpdateServer(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_ / "www");
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script = std::string(QUELTO_TEST_DATA) + "/update/https_server.py";
    const std::string folder_text = folder_.string();
    char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                    const_cast<char*>(folder_text.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, "/usr/bin/python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("no se pudo arrancar el servidor HTTPS");
    FILE* stream = ::fdopen(out[0], "r");
    char line[32] = {};
    const bool got_port = std::fgets(line, sizeof line, stream) != nullptr;
    std::fclose(stream);
    if (!got_port) throw std::runtime_error("el servidor HTTPS no dio su puerto");
    port_ = std::stoi(line);
  }
  ~UpdateServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
  }
  std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }

  void put(const std::string& name, std::string_view bytes) const {
    if (!platform::write_file_atomic(folder_ / "www" / name, bytes)) throw std::runtime_error("put");
  }

  // The paths requested so far, in order.
  std::vector<std::string> requests() const {
    std::ifstream log(folder_ / "requests.log");
    std::vector<std::string> paths;
    for (std::string line; std::getline(log, line);) paths.push_back(line);
    return paths;
  }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quelto::testing
