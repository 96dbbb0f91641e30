// The yardstick of bench/request_rate.mjs: the least an HTTP front end of
// the agent can do per request. For every POST it starts the agent with the
// command line the CLI transport uses for a whole (non-streamed) answer,
// reads its standard output to the end, reaps it and answers with that text
// in a small chat-completion body. No workspace, no conversion, no limits.
// One thread per connection, keep-alive, loopback only.
//
//   bare_relay PORT AGENT
//
// Prints "listening" on standard output once it accepts connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string g_agent;
std::string g_cwd;

// The agent's whole standard output, or an empty string when it cannot start.
std::string runAgent(const std::string& prompt) {
  std::vector<std::string> args = {g_agent,   "--print",         "--mode", "ask",
                                   "--trust", "--workspace",     g_cwd,    "--model",
                                   "auto",    "--output-format", "text",   prompt};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  if (err == 0) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(fds[0]);
  return out;
}

std::string jsonString(const std::string& s) {
  std::string o = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if (c == '\n') {
      o += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += c;
    }
  }
  return o + "\"";
}

// The text of the first "content" string of the body, without unescaping.
std::string promptOf(const std::string& body) {
  const std::string key = "\"content\":\"";
  std::size_t i = body.find(key);
  if (i == std::string::npos) return body;
  i += key.size();
  std::size_t j = i;
  while (j < body.size() && body[j] != '"') j += body[j] == '\\' ? 2 : 1;
  return body.substr(i, j - i);
}

bool writeAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void serve(int fd) {
  std::string in;
  char buf[16384];
  for (;;) {
    std::size_t head;
    while ((head = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    for (const char* name : {"content-length:", "Content-Length:"}) {
      const std::size_t p = in.find(name);
      if (p != std::string::npos && p < head)
        length = std::strtoul(in.c_str() + p + 15, nullptr, 10);
    }
    const std::size_t end = head + 4 + length;
    while (in.size() < end) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(fd);
        return;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string body = in.substr(head + 4, length);
    in.erase(0, end);
    std::string text = runAgent("User: " + promptOf(body));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const std::string reply =
        "{\"object\":\"chat.completion\",\"choices\":[{\"index\":0,\"message\":{\"role\":"
        "\"assistant\",\"content\":" +
        jsonString(text) + "},\"finish_reason\":\"stop\"}]}";
    const std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(reply.size()) + "\r\n\r\n" + reply;
    if (!writeAll(fd, out)) break;
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT AGENT\n", argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  g_agent = argv[2];
  char cwd[PATH_MAX];
  g_cwd = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
  const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 512) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd).detach();
  }
}
