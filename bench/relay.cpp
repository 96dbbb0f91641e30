// The C++ yardsticks of bench/compare.mjs: the least a relay between an HTTP
// client and the agent CLI has to do, written plainly, so that the service's
// figures can be read against them.
//
//   relay bare|convert AGENT [PORT]
//
// A tiny HTTP/1.1 server on 127.0.0.1 (PORT, or a free one; the port is
// printed as "listening PORT" once it accepts), one thread per connection,
// keep-alive. Every POST runs AGENT with the command line of the service's
// CLI transport, in a workspace laid out as the service's chat-only one, with
// stdin and stderr on /dev/null and stdout on a pipe (posix_spawn):
//
// - "stream":true in the body: stream-json output, answered as a chunked
//   text/event-stream. bare writes the agent's lines as they come (all the
//   whole lines one read gave, in one send); convert turns each assistant line
//   into an OpenAI chat.completion.chunk frame (`data: {...}\n\n`), with a role
//   frame first and a stop frame and `data: [DONE]` last.
// - otherwise: text output, answered as one body: bare the output itself,
//   convert a chat.completion object holding it.
//
// The prompt is "user: " + the first "content" string of the body, as the
// service flattens a one-message conversation. No parsing beyond that: this is
// a measuring stick, not a service.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

bool g_convert = false;
const char* g_agent = nullptr;
std::atomic<unsigned long> g_ids{1};

bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One HTTP chunk: size line, data, line end.
void appendChunk(std::string& out, std::string_view data) {
  char head[24];
  int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
  out.append(head, static_cast<size_t>(n));
  out.append(data);
  out.append("\r\n");
}

// The JSON string starting at s[i] (just after its opening quote), unescaped.
std::string jsonString(std::string_view s, size_t i) {
  std::string out;
  for (; i < s.size() && s[i] != '"'; ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned v = static_cast<unsigned>(
            std::strtoul(std::string(s.substr(i + 1, 4)).c_str(), nullptr, 16));
        i += 4;
        if (v < 0x80) {
          out += static_cast<char>(v);
        } else if (v < 0x800) {
          out += static_cast<char>(0xC0 | (v >> 6));
          out += static_cast<char>(0x80 | (v & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (v >> 12));
          out += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (v & 0x3F));
        }
        break;
      }
      default: out += c;
    }
  }
  return out;
}

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char u[8];
          std::snprintf(u, sizeof u, "\\u%04x", c);
          out += u;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// The chat-only workspace of the service: an empty directory with a minimal
// agent configuration, removed after the run.
struct Workspace {
  std::string dir;
  bool make() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/relay-ws-XXXXXX";
    if (!::mkdtemp(tmpl.data())) return false;
    dir = tmpl;
    ::mkdir((dir + "/.cursor").c_str(), 0755);
    ::mkdir((dir + "/.cursor/rules").c_str(), 0755);
    int fd = ::open((dir + "/.cursor/cli-config.json").c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    static const char cfg[] =
        R"({"editor":{"vimMode":false},"permissions":{"allow":[],"deny":[]},"version":1})";
    bool ok = ::write(fd, cfg, sizeof cfg - 1) == static_cast<ssize_t>(sizeof cfg - 1);
    ::close(fd);
    return ok;
  }
  ~Workspace() {
    if (dir.empty()) return;
    ::unlink((dir + "/.cursor/cli-config.json").c_str());
    ::rmdir((dir + "/.cursor/rules").c_str());
    ::rmdir((dir + "/.cursor").c_str());
    ::rmdir(dir.c_str());
  }
};

// Starts the agent on a pipe; returns its pid (or -1) and the read end.
pid_t spawnAgent(const Workspace& ws, const std::string& prompt, bool stream, int& out) {
  std::vector<std::string> args = {g_agent,       "--print", "--mode",  "ask", "--trust",
                                   "--workspace", ws.dir,    "--model", "auto"};
  if (stream) {
    args.insert(args.end(), {"--stream-partial-output", "--output-format", "stream-json"});
  } else {
    args.insert(args.end(), {"--output-format", "text"});
  }
  args.push_back(prompt);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string cfg = "CURSOR_CONFIG_DIR=" + ws.dir + "/.cursor";
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "CURSOR_CONFIG_DIR=", 18) != 0) envp.push_back(*e);
  }
  envp.push_back(cfg.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, ws.dir.c_str());
  pid_t pid = -1;
  int err = posix_spawn(&pid, g_agent, &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return -1;
  }
  out = fds[0];
  return pid;
}

// The text of a stream-json assistant line, still JSON-escaped (it goes back
// into JSON as it is), or false for any other line.
bool assistantText(std::string_view line, std::string_view& text) {
  size_t b = line.find_first_not_of(" \t");
  if (b == std::string_view::npos || line.compare(b, 19, R"({"type":"assistant")") != 0)
    return false;
  size_t t = line.find(R"("text":")", b);
  if (t == std::string_view::npos) return false;
  t += 8;
  size_t e = t;
  while (e < line.size() && line[e] != '"') e += line[e] == '\\' ? 2 : 1;
  if (e >= line.size()) return false;
  text = line.substr(t, e - t);
  return true;
}

bool streamAnswer(int client, const std::string& prompt) {
  Workspace ws;
  int out = -1;
  pid_t pid = ws.make() ? spawnAgent(ws, prompt, true, out) : -1;
  if (pid < 0) {
    static const char err[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n";
    return sendAll(client, err, sizeof err - 1);
  }
  const std::string id = "chatcmpl-" + std::to_string(g_ids++);
  const std::string created = std::to_string(std::time(nullptr));
  const std::string head = R"(data: {"id":")" + id +
                           R"(","object":"chat.completion.chunk","created":)" + created +
                           R"(,"model":"auto","choices":[{"index":0,"delta":)";
  std::string wire =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  std::string frames;
  if (g_convert) {
    frames = head + R"({"role":"assistant"},"finish_reason":null}]})" + "\n\n";
    appendChunk(wire, frames);
  }
  bool ok = sendAll(client, wire.data(), wire.size());
  std::string pending;  // an unfinished line
  char buf[65536];
  while (ok) {
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t end = pending.rfind('\n');
    if (end == std::string::npos) continue;
    wire.clear();
    if (!g_convert) {
      appendChunk(wire, std::string_view(pending).substr(0, end + 1));
    } else {
      frames.clear();
      std::string_view rest(pending.data(), end + 1);
      while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view text;
        if (assistantText(rest.substr(0, nl), text)) {
          frames += head;
          frames += R"({"content":")";
          frames += text;
          frames += R"("},"finish_reason":null}]})";
          frames += "\n\n";
        }
        rest.remove_prefix(nl + 1);
      }
      if (!frames.empty()) appendChunk(wire, frames);
    }
    pending.erase(0, end + 1);
    if (!wire.empty()) ok = sendAll(client, wire.data(), wire.size());
  }
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ok) return false;
  wire.clear();
  if (g_convert) {
    appendChunk(wire, head + R"({},"finish_reason":"stop"}]})" + "\n\ndata: [DONE]\n\n");
  }
  wire += "0\r\n\r\n";
  return sendAll(client, wire.data(), wire.size());
}

bool wholeAnswer(int client, const std::string& prompt) {
  Workspace ws;
  int out = -1;
  pid_t pid = ws.make() ? spawnAgent(ws, prompt, false, out) : -1;
  std::string text;
  if (pid >= 0) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  std::string body;
  if (!g_convert) {
    body = std::move(text);
  } else {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    body = R"({"id":"chatcmpl-)" + std::to_string(g_ids++) +
           R"(","object":"chat.completion","created":)" + std::to_string(std::time(nullptr)) +
           R"(,"model":"auto","choices":[{"index":0,"message":{"role":"assistant","content":)";
    appendJSONString(body, text);
    body += R"(},"finish_reason":"stop"}]})";
  }
  std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body;
  return sendAll(client, wire.data(), wire.size());
}

size_t contentLength(std::string_view head) {
  for (size_t p = 0; (p = head.find("\r\n", p)) != std::string_view::npos;) {
    p += 2;
    if (head.size() - p >= 15 && ::strncasecmp(head.data() + p, "content-length:", 15) == 0) {
      return std::strtoul(head.data() + p + 15, nullptr, 10);
    }
  }
  return 0;
}

void serve(int client) {
  std::string in;
  char buf[16384];
  for (;;) {
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(client);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    const size_t bodyStart = headEnd + 4;
    const size_t length = contentLength(std::string_view(in).substr(0, bodyStart));
    while (in.size() < bodyStart + length) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(client);
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    std::string_view body = std::string_view(in).substr(bodyStart, length);
    bool ok;
    if (in.compare(0, 5, "POST ") != 0) {
      static const char nf[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      ok = sendAll(client, nf, sizeof nf - 1);
    } else {
      size_t c = body.find(R"("content":)");
      c = c == std::string_view::npos ? body.size() : body.find('"', c + 10);
      const std::string prompt =
          "user: " + (c < body.size() ? jsonString(body, c + 1) : std::string());
      const bool stream = body.find(R"("stream":true)") != std::string_view::npos ||
                          body.find(R"("stream": true)") != std::string_view::npos;
      ok = stream ? streamAnswer(client, prompt) : wholeAnswer(client, prompt);
    }
    in.erase(0, bodyStart + length);
    if (!ok) break;
  }
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "bare") != 0 && std::strcmp(argv[1], "convert") != 0)) {
    std::fprintf(stderr, "usage: %s bare|convert AGENT [PORT]\n", argv[0]);
    return 2;
  }
  g_convert = std::strcmp(argv[1], "convert") == 0;
  g_agent = argv[2];
  ::signal(SIGPIPE, SIG_IGN);
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(argc > 3 ? std::atoi(argv[3]) : 0));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(ls, 4096) != 0) {
    std::perror("bind/listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      std::perror("accept");
      return 1;
    }
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, c).detach();
  }
}
