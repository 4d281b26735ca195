/*
 * Starts a Python script as a child process and deals with it over two pipes: its standard output
 * brings one line naming the ports it listens on, and its standard input is held open until it is
 * to end. The constructor forks, waits for that line and fills ports_; the destructor closes the
 * pipe, waits, and kills the child if need be. connectLoopback gives tests a plain client
 * connection.
 */
#include "support/tls_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

std::string peerScript() {
  const std::string self = __FILE__;  // <source>/tests/support/tls_peer.cc
  // The inner rfind finds the slash before the file name, the outer one the slash before support:
  // /s/tests/support/tls_peer.cc gives /s/tests.
  const std::string tests = self.substr(0, self.rfind('/', self.rfind('/') - 1));
  return tests + "/peers/tls_echo.py";
}

}  // namespace

TlsPeer::TlsPeer(const std::vector<TlsEndpoint>& endpoints, const std::string& clientCa) {
  std::vector<std::string> args = {"python3", peerScript(), "--client-ca", clientCa};
  for (const TlsEndpoint& e : endpoints) {
    std::string serve = e.name + ":" + e.kind;
    // An endpoint reads a:plain, or a:tls:c.pem:c.key with its certificate and key.
    if (e.kind == "tls") serve += ":" + e.cert + ":" + e.key;
    args.push_back("--serve");
    args.push_back(serve);
  }
  int in[2];
  int out[2];
  if (pipe(in) != 0) return;
  if (pipe(out) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp("python3", argv.data());
    // _exit and not exit: the child is a copy of the test process and must not run its exit
    // handlers or flush its buffers.
    _exit(127);
  }
  // With the parent's copy of out[1] left open, read would not see the end of the output when the
  // child dies early.
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  // One line: "ready name=port ...".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Wakes at least every 200 ms to look at the deadline again.
    if (poll(&p, 1, 200) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  std::istringstream words(line);
  std::string word;
  // ports_ stays empty here, which makes ok() false.
  if (!(words >> word) || word != "ready") return;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) ports_[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
  }
}

TlsPeer::~TlsPeer() {
  if (stdinFd_ >= 0) close(stdinFd_);
  if (pid_ <= 0) return;
  // 100 looks 20 ms apart give the child about 2 s to end by itself; after SIGKILL the blocking
  // waitpid still reaps it.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

int TlsPeer::port(const std::string& name) const {
  const auto it = ports_.find(name);
  return it != ports_.end() ? it->second : 0;
}

QxSocket connectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalidSocket;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return kInvalidSocket;
  }
  return fd;
}
