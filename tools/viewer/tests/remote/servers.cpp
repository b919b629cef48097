/*
 * Runs the local servers that remote-loading tests talk to, all bound to loopback on ports the
 * kernel picks. One part starts a real lighttpd child, with throwaway certificates when TLS is
 * asked for, and polls its ports until they answer. The other two servers live in the process and
 * share Listener, which accepts on one thread, hands each socket to a callback, and tracks sockets
 * and worker threads so that Stop can end them in order. FaultServer picks its misbehaviour from
 * the request path; DelayProxy forwards bytes both ways after a delay.
 */
#include "remote/servers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <random>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qcheck {

namespace {

// Port 0 lets the kernel choose a free port, which PortOf then reads back. Returns -1 on failure
// with nothing left open.
int Listen(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int PortOf(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

bool Connects(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Runs a program found through PATH and blocks until it ends. The result is its exit code, or -1
// when it could not be started or was ended by a signal.
int Run(const std::vector<std::string>& args, const std::string& log)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Appending lets successive steps share one log. Descriptor 1 must be opened before it is
    // copied to 2, so that both streams land in the file.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SendAll(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that has
        // gone into an error return; otherwise SIGPIPE would end the whole test process.
        const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= std::size_t(k);
    }
    return true;
}

} // namespace

// The port is released again before returning, so it is only likely to be free when the caller
// binds it. Returns 0 when no socket could be opened.
int FreePort()
{
    const int fd = Listen(0);
    if (fd < 0)
        return 0;
    const int port = PortOf(fd);
    close(fd);
    return port;
}

// Makes a self-signed CA, then a server key with its signing request, then a certificate signed by
// that CA. Each step reads files the earlier ones wrote, so the first failure ends the run.
bool MakeTestCa(const std::string& folder, std::string* error)
{
    const std::string log = folder + "/openssl.log";
    const std::string ext = folder + "/san.ext";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // openssl reads it. Clients reach the server by address, and verification matches an address
    // against this entry.
    std::ofstream(ext) << "subjectAltName=IP:127.0.0.1\n";
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", folder + "/ca.key", "-out", folder + "/ca.pem", "-days", "2", "-subj",
         "/CN=quorl-view test CA"},
        {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", folder + "/server.key", "-out", folder + "/server.csr", "-subj",
         "/CN=127.0.0.1"},
        {"openssl", "x509", "-req", "-in", folder + "/server.csr", "-CA", folder + "/ca.pem",
         "-CAkey", folder + "/ca.key", "-CAcreateserial", "-out", folder + "/server.crt", "-days",
         "2", "-extfile", ext},
    };
    for (const auto& s : steps)
        if (Run(s, log) != 0) {
            *error = "openssl failed: see " + log;
            return false;
        }
    // The certificate and its key go into one file because ssl.pemfile in the lighttpd
    // configuration names just one.
    std::ofstream pem(folder + "/server.pem");
    pem << std::ifstream(folder + "/server.crt").rdbuf()
        << std::ifstream(folder + "/server.key").rdbuf();
    return bool(pem);
}

// pid_ is set only once the server answers, so the destructor never signals a process that failed
// to start. Failures are reported through error_.
Lighttpd::Lighttpd(const std::string& folder, const std::string& root, bool tls,
                   const std::string& extra)
    : folder_(folder)
{
    if (tls && !MakeTestCa(folder, &error_))
        return;
    // A port may be taken between our look and lighttpd's bind: try again.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = FreePort();
        tlsPort_ = tls ? FreePort() : 0;
        const std::string conf = folder + "/lighttpd.conf";
        {
            std::ofstream c(conf);
            c << "server.modules = ( \"mod_redirect\", \"mod_fastcgi\""
              << (tls ? ", \"mod_openssl\"" : "") << " )\n"
              << "server.bind = \"127.0.0.1\"\nserver.port = " << port_ << "\n"
              << "server.document-root = \"" << root << "\"\n"
              << "server.errorlog = \"" << folder << "/error.log\"\n"
              << "server.max-keep-alive-requests = 1000\n"
              << "mimetype.assign = ( \".jpg\" => \"image/jpeg\", \".png\" => \"image/png\", "
                 "\".json\" => \"application/json\", \".dzi\" => \"application/xml\" )\n";
            if (tls)
                c << "$SERVER[\"socket\"] == \"127.0.0.1:" << tlsPort_
                  << "\" { ssl.engine = \"enable\"  ssl.pemfile = \"" << folder
                  << "/server.pem\" }\n";
            // The TLS port is new on each attempt, so the placeholder is filled in a fresh copy of
            // the text. With port 40001, ":@TLSPORT@/" becomes ":40001/"; the 9 is the
            // placeholder's length.
            std::string more = extra;
            for (std::size_t at; (at = more.find("@TLSPORT@")) != std::string::npos;)
                more.replace(at, 9, std::to_string(tlsPort_));
            c << more << "\n";
        }
        // -D keeps lighttpd in the foreground, so the spawned pid is the server itself and can be
        // waited for and signalled.
        std::vector<std::string> args = {"lighttpd", "-D", "-f", conf};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = folder + "/lighttpd.out";
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, "lighttpd", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // A failed spawn ends the attempts at once, since another port would not help.
        if (rc != 0) {
            error_ = "lighttpd cannot be started (Debian: lighttpd)";
            return;
        }
        // Up when both ports answer, within 5 s.
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            int status = 0;
            // An early exit, for instance because a port was taken, ends the wait without using up
            // the 5 s. The child is reaped by this call, so pid is cleared to keep the code below
            // from signalling a number that may be reused.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            up = Connects(port_) && (!tls || Connects(tlsPort_));
            if (!up)
                usleep(10000);
        }
        if (up)
            pid_ = pid;
        else if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    if (pid_ < 0 && error_.empty()) {
        std::ifstream log(folder + "/lighttpd.out");
        std::stringstream s;
        s << log.rdbuf();
        error_ = "lighttpd did not come up: " + s.str();
    }
}

// Asks politely first and allows 300 waits of 10 ms, about 3 s, before SIGKILL. Either way the
// child is reaped, leaving no zombie.
Lighttpd::~Lighttpd()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

std::string Lighttpd::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string Lighttpd::tlsUrl(const std::string& path) const
{
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
}

// The callback runs on the acceptor thread and takes over the socket, so a slow callback holds up
// later connections. The 50 ms poll limit bounds how long a stop request can go unnoticed. If
// listening fails, no thread is started and Stop has nothing to do.
Listener::Listener(std::function<void(int fd)> accepted) : accepted_(std::move(accepted))
{
    fd_ = Listen(0);
    if (fd_ < 0)
        return;
    port_ = PortOf(fd_);
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                accepted_(fd);
        }
    });
}

void Listener::Keep(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.push_back(fd);
}

// A worker that closes its own socket must call this first. Otherwise Stop could shut down or
// close a descriptor number that already belongs to something else.
void Listener::Forget(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    kept_.erase(std::remove(kept_.begin(), kept_.end(), fd), kept_.end());
}

void Listener::Spawn(std::function<void()> work)
{
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back(std::move(work));
}

// The exchange makes repeated calls harmless. The acceptor is joined first, so no callback can add
// sockets or threads while the rest is taken down.
void Listener::Stop()
{
    if (stop_.exchange(true) || fd_ < 0)
        return;
    shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    close(fd_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Shutting down wakes workers blocked in recv or poll, while the descriptor numbers stay
        // reserved until those workers have ended.
        for (int fd : kept_)
            shutdown(fd, SHUT_RDWR);
        // The threads are moved out and joined without the lock, because a finishing worker may
        // need mutex_ in Forget and would deadlock against the join.
        threads.swap(threads_);
    }
    for (std::thread& t : threads)
        t.join();
    for (int fd : kept_)
        close(fd);
    kept_.clear();
}

FaultServer::FaultServer()
    : listener_([this](int fd) {
          // Keep must come before Spawn: a quick worker could otherwise call Forget first, and a
          // closed descriptor would then stay on the list.
          ++connections_;
          listener_.Keep(fd);
          listener_.Spawn([this, fd] { Serve(fd); });
      })
{
}

// Stopping here joins the workers while the counters, files and mutex they use still exist;
// members are destroyed only after this body.
FaultServer::~FaultServer()
{
    listener_.Stop();
}

std::string FaultServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// The name is what follows "/file/" in a request, without the query. Adding the same name again
// replaces the file, also while requests are being served.
void FaultServer::AddFile(const std::string& name, std::vector<std::uint8_t> body,
                          const std::string& type)
{
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = {std::move(body), type};
}

// Counts are kept per full path, query included, so "/ok/a" and "/ok/a?v=1" are separate.
int FaultServer::asks(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = asks_.find(path);
    return it == asks_.end() ? 0 : it->second;
}

std::string FaultServer::headersSeen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return headers_;
}

// Serves one connection, request after request, until the peer closes, a send fails, a fault ends
// it or the listener stops. Bytes read beyond one head stay in `in` for the next round, so
// pipelined requests work; requests are taken to have no body.
void FaultServer::Serve(int fd)
{
    std::string in;
    char buf[4096];
    for (;;) {
        // One request's head.
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            const int r = poll(&p, 1, 50);
            if (listener_.stopping())
                goto done;
            if (r <= 0)
                continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                goto done;
            in.append(buf, std::size_t(n));
        }
        {
            const std::string head = in.substr(0, end);
            in.erase(0, end + 4);
            // For "GET /bytes/10 HTTP/1.1" the spaces are at 3 and 13, so the path is the 9
            // characters from 4.
            const std::size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
            const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
            int ask = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ask = ++asks_[path];
                headers_ += head.substr(head.find("\r\n") + 2) + "\r\n";
            }
            ++requests_;
            const int now = ++concurrent_;
            int peak = peak_.load();
            // Raises the peak without a lock. A failed exchange reloads `peak`, and the loop ends
            // once another thread has stored a value at least as high.
            while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
            }
            std::string status = "200 OK", type = "text/plain", extra;
            std::string body = "ok " + path;
            bool cut = false, stall = false;
            // Returns a path segment counted from 0: "/flaky/a/2" gives "flaky", "a" and "2". A
            // missing segment is empty, which atoi and atol read as 0.
            const auto part = [&](int i) {
                std::size_t a = 0;
                for (int k = 0; k <= i; ++k) {
                    a = path.find('/', a);
                    if (a == std::string::npos)
                        return std::string();
                    ++a;
                }
                const std::size_t b = path.find('/', a);
                return path.substr(a, b == std::string::npos ? std::string::npos : b - a);
            };
            const std::string kind = part(0);
            if (kind == "bytes")
                body.assign(std::size_t(std::atol(part(1).c_str())), 'x');
            else if (kind == "status") {
                const int code = std::atoi(part(1).c_str());
                status = std::to_string(code) + " Status";
                if (code == 503 || code == 429)
                    extra = "Retry-After: 1\r\n";
            } else if (kind == "flaky" || kind == "fail") {
                // "/flaky/a/2" answers 503 to its first two asks and 200 from the third. Changing
                // the middle segment gives a test its own count, as asks are counted per path.
                if (ask <= std::atoi(part(2).c_str())) {
                    status = kind == "flaky" ? "503 Busy" : "500 Broken";
                    if (kind == "flaky")
                        extra = "Retry-After: 1\r\n";
                }
            } else if (kind == "cut")
                cut = true;
            else if (kind == "stall")
                stall = true;
            else if (kind == "slow")
                usleep(useconds_t(std::atoi(part(1).c_str())) * 1000);
            else if (kind == "html") {
                // An error page sent as a successful image, so the client can find the failure
                // only by looking at the body.
                type = "image/jpeg";
                body = "<html><body>Status: 400 Bad Request</body></html>";
            } else if (kind == "redirect") {
                status = "302 Found";
                // "/redirect/ok/a" sends the client on to "/ok/a" on the same server.
                extra = "Location: " + path.substr(std::strlen("/redirect")) + "\r\n";
            } else if (kind == "file") {
                // Held while the body is copied, since AddFile may replace the entry, and released
                // before anything is sent.
                std::lock_guard<std::mutex> lock(mutex_);
                const std::string name = path.substr(std::strlen("/file/"));
                const auto it = files_.find(name.substr(0, name.find('?')));
                if (it != files_.end()) {
                    body.assign(it->second.first.begin(), it->second.first.end());
                    type = it->second.second;
                } else if (path.find("/stall/") != std::string::npos)
                    stall = true;
                else
                    status = "404 Not Found";
            } else if (kind != "ok")
                status = "404 Not Found";
            // Promises 1000 bytes more than are sent; closing the connection afterwards makes the
            // client see a body that broke off.
            const std::size_t length = cut ? body.size() + 1000 : body.size();
            const std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                      "\r\nContent-Length: " + std::to_string(length) + "\r\n" +
                                      extra + "\r\n";
            bool sent = SendAll(fd, reply.data(), reply.size());
            // The head has gone out but the body never follows. Input is read and dropped just to
            // notice the client hanging up; the 20 ms limit lets a stop request end the wait.
            if (stall) {
                ++stalled_;
                while (!listener_.stopping()) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 20) > 0 && recv(fd, buf, sizeof buf, 0) <= 0)
                        break;
                }
                --stalled_;
                // This exit skips the decrement after the normal reply, so it needs its own.
                --concurrent_;
                goto done;
            }
            if (sent)
                sent = SendAll(fd, body.data(), body.size());
            --concurrent_;
            if (!sent || cut)
                goto done;
        }
    }
done:
    ++closed_;
    listener_.Forget(fd);
    close(fd);
}

// The delay applies in each direction: 20 ms one way adds at least 40 ms to a request and its
// answer.
DelayProxy::DelayProxy(int upstreamPort, int oneWayMs, int jitterMs)
    : upstream_(upstreamPort), oneWay_(oneWayMs), jitter_(jitterMs),
      listener_([this](int client) { Accepted(client); })
{
}

DelayProxy::~DelayProxy()
{
    listener_.Stop();
}

void DelayProxy::Accepted(int client)
{
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Each chunk goes on when its delay is over, not when the last one was
    // acknowledged: with Nagle's rule on, a body's second chunk would wait
    // for the peer's delayed acknowledgement (40 ms) on top of the delay.
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(upstream_));
    if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(server);
        close(client);
        return;
    }
    // Both pumps use both sockets, so neither may close them when it ends. They stay registered
    // until Stop closes them after joining the pumps.
    listener_.Keep(client);
    listener_.Keep(server);
    listener_.Spawn([this, client, server] { Pump(client, server, true); });
    listener_.Spawn([this, client, server] { Pump(server, client, false); });
}

// Reads `from`, and sends each chunk to `to` once its delay has passed, in
// order, from a thread of its own so that reading goes on meanwhile.
void DelayProxy::Pump(int from, int to, bool upstream)
{
    using Clock = std::chrono::steady_clock;
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> queue;
    bool ended = false;
    std::thread sender([&] {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            cv.wait(lock, [&] { return ended || !queue.empty(); });
            // Empty here means that reading has ended, so chunks still queued at that point are
            // delivered first.
            if (queue.empty())
                break;
            const auto due = queue.front().first;
            if (Clock::now() < due) {
                // The wait may end early, for example when a new chunk arrives, so the time is
                // checked again. The front stays the same, as only this thread removes chunks.
                cv.wait_until(lock, due);
                continue;
            }
            std::string chunk = std::move(queue.front().second);
            queue.pop_front();
            // Sending can block, and the reader must be able to queue more meanwhile.
            lock.unlock();
            const bool sent = SendAll(to, chunk.data(), chunk.size());
            lock.lock();
            if (!sent)
                break;
        }
        // Passes the end of the stream on after the last chunk but leaves the opposite direction
        // open, so an answer can still come back.
        shutdown(to, SHUT_WR);
    });
    std::minstd_rand jitter(unsigned(from * 7919 + to));
    char buf[16384];
    Clock::time_point last = Clock::now();
    for (;;) {
        const ssize_t n = recv(from, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        // Requests are counted as they are read, before their delay, and only where "GET " starts
        // the chunk or a line within it.
        if (upstream)
            for (ssize_t i = 0; i + 4 <= n; ++i)
                if (std::memcmp(buf + i, "GET ", 4) == 0 && (i == 0 || buf[i - 1] == '\n'))
                    ++requests_;
        // Never before an earlier chunk: a stream keeps its order.
        const int extra = jitter_ > 0 ? int(jitter() % unsigned(jitter_ + 1)) : 0;
        // With 20 ms one way and jitter up to 10, a chunk read at 0 with 10 extra is due at 30.
        // One read at 5 with no extra would be due at 25 and is held until 30.
        last = std::max(last, Clock::now() + std::chrono::milliseconds(oneWay_ + extra));
        std::lock_guard<std::mutex> lock(m);
        queue.emplace_back(last, std::string(buf, std::size_t(n)));
        cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m);
        // Set under the lock so that the sender cannot miss it between testing its condition and
        // going to sleep.
        ended = true;
        cv.notify_all();
    }
    sender.join();
}

} // namespace qcheck
