// HTTP(S) GETs for remote images, on libcurl's multi interface: one
// transfer thread drives every request, so connections are kept alive and
// shared (HTTP/2 streams over TLS when the server offers them), the
// requests in flight to a host are capped, and a request the view no
// longer wants is taken off the wire at once, not left to run.
//
// Safety is not a setting: only http and https, redirects bounded and
// never to another scheme, certificates always verified (a CA file can be
// added, never verification turned off), bodies bounded before they are
// held. Header values and URL passwords appear in no message.
#ifndef QUORL_VIEW_HTTP_H
#define QUORL_VIEW_HTTP_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qview {

struct HttpSettings {
    std::vector<std::string> headers;     // "Name: value", sent with every request
    std::string caFile;                   // added to the system's CAs
    unsigned int perHost = 6;             // requests in flight to one host over HTTP/1.1
    unsigned int perHostMultiplexed = 16; // ... once it answered over HTTP/2
    long connectTimeoutMs = 10000;
    long transferTimeoutMs = 30000; // a whole request, and a stall this long
    unsigned int retries = 3;       // after timeouts, 5xx and 429
    long backoffMs = 200;           // before the first retry; doubled for each next
    long maxRetryAfterMs = 30000;   // a longer Retry-After is cut to this
    long maxRedirects = 5;
};

enum class HttpOutcome {
    Ok,          // 2xx, body whole
    NotFound,    // 404 or 410
    HttpError,   // any other status, after the retries it allows
    Unreachable, // no connection: refused, not resolved, timed out, TLS failed
    Broken,      // the connection failed mid-way, after the retries
    TooLarge,    // the body is larger than allowed
    Refused,     // not a URL we fetch: another scheme, a redirect to one, too many
    Aborted,     // cancelled
};

struct HttpResult {
    HttpOutcome outcome = HttpOutcome::Aborted;
    long status = 0;       // the last HTTP status, 0 without one
    int httpVersion = 0;   // of the last answer: 1 or 2
    unsigned int sent = 0; // transfers started for it, retries included
    std::vector<std::uint8_t> body;
    std::string contentType;
    std::string error; // for the user: no header value, no password
    bool ok() const { return outcome == HttpOutcome::Ok; }
};

// The URL as it may be shown: its password replaced by "***". Empty when it
// is not an absolute http or https URL, with *why saying so.
std::string ShowableUrl(const std::string& url, std::string* why = nullptr);

// "Name: value" from --header: a token name, a colon, a value without
// line breaks. False with a message (that does not repeat the value).
bool ValidHeader(const std::string& header, std::string* error);

class HttpRequest;

class HttpClient {
  public:
    struct Stats {
        std::uint64_t requests = 0; // transfers started, retries included
        std::uint64_t aborted = 0;  // cancelled in flight or while waiting
        std::uint64_t retried = 0;
        std::uint64_t failed = 0;
        std::uint64_t bytes = 0;    // of bodies received
        std::uint64_t connects = 0; // new connections
        std::uint64_t unsent = 0;   // of the aborted, never sent at all
    };

    explicit HttpClient(HttpSettings settings);
    // Aborts whatever is still asked and waits for the transfer thread.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Starts a GET of `url` whose body may have at most `maxBytes`. While
    // it waits for room (the cap) or for a retry, `abandoned` is asked on
    // the transfer thread just before it would go out: true cancels it
    // there, so that nothing is sent for what is no longer wanted.
    std::shared_ptr<HttpRequest> Start(const std::string& url, std::size_t maxBytes,
                                       std::function<bool()> abandoned = {});
    // Takes it off the wire (or out of the queue, or its wait for a retry).
    void Cancel(const std::shared_ptr<HttpRequest>& request);
    // Until done or `seconds` pass; true once done.
    bool Wait(const std::shared_ptr<HttpRequest>& request, double seconds);
    // The result of a request that is done (moved out: call once).
    HttpResult Take(const std::shared_ptr<HttpRequest>& request);

    // Each URL's body (at most `maxBytes`), fetched at once; cancelled as
    // soon as `abandoned` (asked every few milliseconds, without any lock
    // of ours held) says they are no longer wanted.
    std::vector<HttpResult> FetchAll(const std::vector<std::string>& urls, std::size_t maxBytes,
                                     const std::function<bool()>& abandoned = {});
    HttpResult Fetch(const std::string& url, std::size_t maxBytes,
                     const std::function<bool()>& abandoned = {});

    Stats stats() const;
    // Requests in flight to one host at most so far (for the tests).
    unsigned int peakPerHost() const { return peakPerHost_.load(); }

  private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
    std::atomic<unsigned int> peakPerHost_{0};
};

} // namespace qview

#endif
