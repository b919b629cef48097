// Servers the remote checks talk to, on 127.0.0.1 only, started by the
// test and stopped when it ends: lighttpd serving a folder (over HTTP/1.1,
// and over TLS with HTTP/2 with a CA made for the test), and a fault
// server of our own whose answers are chosen by the path asked for.
#ifndef QUORL_VIEW_TEST_SERVERS_H
#define QUORL_VIEW_TEST_SERVERS_H

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace qcheck {

// A port nobody listens on now (bound once, then let go).
int FreePort();

// A CA and a certificate for 127.0.0.1 it signed, written into `folder`
// with openssl: ca.pem (for --cacert) and server.pem (certificate and key).
bool MakeTestCa(const std::string& folder, std::string* error);

// A socket listening on 127.0.0.1, on a free port, that hands each
// connection it accepts to `accepted` (on its accepting thread), which
// keeps the sockets it opens and starts the threads serving them here.
// Stop (or the destructor) shuts every kept socket down, waits for every
// thread, then closes the sockets still kept.
class Listener {
  public:
    explicit Listener(std::function<void(int fd)> accepted);
    ~Listener() { Stop(); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    bool stopping() const { return stop_.load(); }
    void Keep(int fd);
    // A socket its thread closes itself: no longer shut down or closed here.
    void Forget(int fd);
    void Spawn(std::function<void()> work);
    void Stop();

  private:
    std::function<void(int)> accepted_;
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> threads_;
    std::vector<int> kept_;
};

class Lighttpd {
  public:
    // Serves `root` on 127.0.0.1: plain HTTP on port(), and with `tls` HTTPS
    // on tlsPort() with the certificate of MakeTestCa in `folder`. `extra`
    // goes into the configuration as it stands. Folder holds the
    // configuration and the logs.
    Lighttpd(const std::string& folder, const std::string& root, bool tls,
             const std::string& extra = "");
    ~Lighttpd();
    bool ok() const { return pid_ > 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }
    int tlsPort() const { return tlsPort_; }
    std::string url(const std::string& path) const;
    std::string tlsUrl(const std::string& path) const;
    std::string caFile() const { return folder_ + "/ca.pem"; }

  private:
    std::string folder_, error_;
    int port_ = 0, tlsPort_ = 0;
    pid_t pid_ = -1;
};

// HTTP/1.1 with keep-alive. Paths:
//   /ok/NAME            200, a small body naming the path
//   /bytes/N            200, N bytes
//   /status/CODE        that status (503 and 429 with Retry-After: 1)
//   /flaky/KEY/N        503 (Retry-After: 1) for the first N asks of KEY, then 200
//   /fail/KEY/N         500 for the first N asks of KEY, then 200
//   /cut                a body cut short, the connection closed
//   /stall              headers, then nothing until the client goes
//   /slow/MS            200 after MS milliseconds
//   /html               200 image/jpeg whose body is an HTML page
//   /redirect/PATH      302 to /PATH on this server
//   /file/NAME[?QUERY]  the file NAME given to AddFile; one not given
//                       stalls if its NAME has a folder stall/, else 404
// Every request is counted, with its headers kept.
class FaultServer {
  public:
    FaultServer();
    ~FaultServer();
    bool ok() const { return listener_.ok(); }
    int port() const { return listener_.port(); }
    std::string url(const std::string& path) const;

    void AddFile(const std::string& name, std::vector<std::uint8_t> body, const std::string& type);
    int asks(const std::string& path) const;
    int requests() const { return requests_.load(); }
    int connections() const { return connections_.load(); }
    int closed() const { return closed_.load(); }
    int peakConcurrent() const { return peak_.load(); }
    int stalled() const { return stalled_.load(); } // requests waiting in /stall now
    // Every header line received so far, in one string.
    std::string headersSeen() const;

  private:
    void Serve(int fd);

    mutable std::mutex mutex_;
    std::map<std::string, int> asks_;
    std::map<std::string, std::pair<std::vector<std::uint8_t>, std::string>> files_;
    std::string headers_;
    std::atomic<int> requests_{0}, connections_{0}, closed_{0}, concurrent_{0}, peak_{0},
        stalled_{0};
    Listener listener_; // last: stopped before what its threads use goes
};

// A TCP proxy on 127.0.0.1 to `upstreamPort` that holds every chunk it
// passes, each way, for `oneWayMs` plus up to `jitterMs` more (in order):
// a round trip of a far server, below TLS too. It counts the HTTP requests
// it passes on (lines starting "GET ").
class DelayProxy {
  public:
    DelayProxy(int upstreamPort, int oneWayMs, int jitterMs);
    ~DelayProxy();
    bool ok() const { return listener_.ok(); }
    int port() const { return listener_.port(); }
    int requests() const { return requests_.load(); }

  private:
    void Accepted(int client);
    void Pump(int from, int to, bool upstream);

    int upstream_, oneWay_, jitter_;
    std::atomic<int> requests_{0};
    Listener listener_; // last: stopped before what its threads use goes
};

} // namespace qcheck

#endif
