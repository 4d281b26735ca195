/*
 * Runs a Python peer as a child process and reads back what it logged. The constructor forks and
 * waits until the child has written its port to a ready file; the destructor stops and reaps it.
 * The port and the log come back through files in the scratch directory, and requests() rereads
 * the log on each call. The free functions pick a port and cut single fields out of log lines by
 * text search.
 */
#include "support/app_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

std::string peerScript() {
  std::string here = __FILE__;  // .../tests/support/app_server.cc
  // Each cut drops one path component: first .../tests/support, then .../tests.
  here = here.substr(0, here.rfind('/'));
  here = here.substr(0, here.rfind('/'));
  return here + "/peers/appserver.py";
}

bool waitUntil(const std::function<bool()>& done, int milliseconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // The condition is tested before the clock, so it runs at least once even with a time limit of
  // 0.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

AppServer::AppServer(const std::string& name, std::vector<std::string> flags, int port) : name_(name) {
  const std::string ready = dir_.file("port");
  std::vector<std::string> args = {"python3", peerScript(), "--port", std::to_string(port), "--name", name,
                                    "--log", dir_.file("log.jsonl"), "--ready-file", ready, "--max-hang", "10"};
  args.insert(args.end(), flags.begin(), flags.end());
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> argv;
    // argv borrows the strings' buffers, so args must not change between here and execvp.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    execvp("python3", argv.data());
    // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  if (pid_ < 0) return;
  waitUntil([&] { return !readWholeFile(ready).empty(); }, 10000);
  // If the file is still empty after the wait, atoi gives 0 and ok() is false.
  port_ = std::atoi(readWholeFile(ready).c_str());
}

AppServer::~AppServer() {
  // After a failed fork pid_ is -1, and kill(-1) would signal every process this one may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs; the call that returns pid_ has
  // also reaped it.
  if (!waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

std::vector<std::string> AppServer::requests(size_t atLeast) const {
  std::vector<std::string> lines;
  auto read = [&] {
    // Each attempt rereads the whole log, so the lines of the last one must go or they would
    // appear twice. After a timeout the caller gets what was there, perhaps fewer than atLeast.
    lines.clear();
    std::istringstream in(readWholeFile(dir_.file("log.jsonl")));
    for (std::string line; std::getline(in, line);)
      if (line.find("\"kind\": \"request\"") != std::string::npos) lines.push_back(line);
    return lines.size() >= atLeast;
  };
  if (atLeast > 0)
    waitUntil(read, 5000);
  else
    read();
  return lines;
}

int freeLoopbackPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Binding to port 0 lets the system choose a port, and getsockname tells which. The result is 0
  // if either call fails.
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(s);
  return port;
}

long jsonNumber(const std::string& line, const std::string& field) {
  // The match needs exactly one space after the colon: in "status": 200, the number starts right
  // after it and strtol stops at the comma.
  const std::string key = "\"" + field + "\": ";
  const size_t at = line.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(line.c_str() + at + key.size(), nullptr, 10);
}

std::string jsonString(const std::string& line, const std::string& field) {
  const std::string key = "\"" + field + "\": \"";
  const size_t at = line.find(key);
  if (at == std::string::npos) return "";
  size_t end = at + key.size();
  while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
  return line.substr(at + key.size(), end - at - key.size());
}
