/*
 * Runs HTTP GETs on one transfer thread that drives a libcurl multi handle, while callers queue
 * requests, set flags under the engine's mutex and wait on a condition variable. A request goes
 * from queued to active, and from there either to done or to waiting, which feeds it back into
 * queued when its retry is due. Schedule makes the moves that need no answer and Done judges a
 * finished transfer; whatever Start has queued ends in Finish, which sets the outcome and wakes
 * the waiters. The mutex is released while libcurl transfers or sleeps, so that callers can queue
 * and cancel in the meantime.
 */
#include "remote/http.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <curl/curl.h>

namespace qview {

namespace {

using Clock = std::chrono::steady_clock;

// Read into a CURLU; null when it is no absolute http(s) URL.
struct UrlParts {
    // port holds the scheme's default when the URL names none, so that an https URL with :443 and
    // one without it share a host key.
    std::string scheme, host, port, display;
};

// Fills *out only on success and *why only on failure. With no flags given, curl_url_set refuses
// text without a scheme, so a relative path or a bare host name fails instead of being completed
// by a guess.
bool SplitUrl(const std::string& url, UrlParts* out, std::string* why)
{
    CURLU* u = curl_url();
    if (!u) {
        *why = "no memory";
        return false;
    }
    bool ok = false;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        *why = "not a URL";
    else {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
        // A getter that fails leaves its pointer null, and a std::string must not be built from
        // null.
        const std::string s = scheme ? scheme : "";
        if (s != "http" && s != "https")
            *why = "not an http or https URL";
        else if (!host || !*host)
            *why = "a URL without a host";
        else {
            out->scheme = s;
            out->host = host;
            out->port = port ? port : "";
            // Masked in the handle before the URL is read back, so that display is put together
            // with the mask in it. The part is set only where there was a password, as setting it
            // would otherwise add one.
            char* password = nullptr;
            if (curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK && password) {
                curl_free(password);
                curl_url_set(u, CURLUPART_PASSWORD, "***", 0);
            }
            char* shown = nullptr;
            curl_url_get(u, CURLUPART_URL, &shown, 0);
            out->display = shown ? shown : "";
            curl_free(shown);
            ok = true;
        }
        // These strings are ours to free on each path that asked for them; curl_free takes null
        // for a part that was not found.
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return ok;
}

// Failures that a new attempt may cure: the transfer stalled, was cut short or lost its stream.
// Done decides whether one is made, as it also knows how many retries are spent.
bool Retryable(CURLcode c)
{
    return c == CURLE_OPERATION_TIMEDOUT || c == CURLE_PARTIAL_FILE || c == CURLE_RECV_ERROR ||
           c == CURLE_SEND_ERROR || c == CURLE_GOT_NOTHING || c == CURLE_HTTP2 ||
           c == CURLE_HTTP2_STREAM;
}

// No connection to be had: asking again at once would end the same way.
bool Unreachable(CURLcode c)
{
    // None of these codes is in Retryable, so Done ends such a request at once, whatever retries
    // are left.
    return c == CURLE_COULDNT_CONNECT || c == CURLE_COULDNT_RESOLVE_HOST ||
           c == CURLE_COULDNT_RESOLVE_PROXY || c == CURLE_SSL_CONNECT_ERROR ||
           c == CURLE_PEER_FAILED_VERIFICATION || c == CURLE_SSL_CACERT_BADFILE ||
           c == CURLE_SSL_CERTPROBLEM || c == CURLE_SSL_ISSUER_ERROR;
}

} // namespace

std::string ShowableUrl(const std::string& url, std::string* why)
{
    UrlParts parts;
    // SplitUrl needs somewhere to write its reason, while why may be null here.
    std::string reason;
    if (!SplitUrl(url, &parts, &reason)) {
        if (why)
            *why = reason;
        return {};
    }
    return parts.display;
}

bool ValidHeader(const std::string& header, std::string* error)
{
    // The first colon ends the name, so a value may hold more of them; a colon at 0 would mean an
    // empty name.
    const std::size_t colon = header.find(':');
    if (colon == std::string::npos || colon == 0) {
        *error = "a header is 'Name: value'";
        return false;
    }
    for (std::size_t i = 0; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(header[i]);
        // Space, control characters, DEL and bytes outside ASCII fail the range test, separators
        // the search: 'X Y: 1' fails at its space.
        if (c <= ' ' || c >= 127 ||
            std::string("\"(),/:;<=>?@[\\]{}").find(char(c)) != std::string::npos) {
            *error = "header name '" + header.substr(0, colon) + "' is not a token";
            return false;
        }
    }
    // The name has passed by now, so line breaks are sought from the colon on. One would end this
    // header and begin another; a NUL would cut the text short once it is passed on as a C string.
    if (header.find_first_of("\r\n", colon) != std::string::npos ||
        header.find('\0') != std::string::npos) {
        *error = "the value of header '" + header.substr(0, colon) + "' has a line break";
        return false;
    }
    return true;
}

// One GET and its state, shared by the caller and the engine so that either may let go first.
// Start sets url, parts, maxBytes and abandoned before queueing, and they are only read
// afterwards. The body grows on the transfer thread without the mutex, so a caller may look at
// result only once done is set.
class HttpRequest {
  public:
    std::string url;
    UrlParts parts;
    std::size_t maxBytes = 0;
    std::function<bool()> abandoned;

    // Guarded by the engine's mutex.
    bool done = false, cancelled = false, active = false;
    // Retries used so far, 0 during the first transfer. Done goes on while it is below
    // settings.retries, so 3 retries allow four transfers in all.
    unsigned int attempt = 0;
    Clock::time_point due; // of a retry
    CURL* easy = nullptr;
    HttpResult result;
    bool overflow = false; // the body passed maxBytes
    // libcurl writes its error text here while a transfer runs, so the buffer has to live as long
    // as the easy handle.
    char detail[CURL_ERROR_SIZE] = {};
};

// State shared by the callers and the transfer thread. The mutex guards the lists and maps; the
// counters are atomic, so that stats() can read them without it. While the thread runs, others
// touch multi only through curl_multi_wakeup, which libcurl allows from any thread.
struct HttpClient::Engine {
    HttpSettings settings;
    HttpClient* owner = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    std::mutex mutex;
    std::condition_variable doneCv;
    std::deque<std::shared_ptr<HttpRequest>> queued;   // new, or due for a retry
    std::vector<std::shared_ptr<HttpRequest>> waiting; // for a retry's time
    // Keyed by easy handle, as that is what a libcurl message names. The pointer held here keeps
    // the request alive while libcurl has raw pointers into it.
    std::map<CURL*, std::shared_ptr<HttpRequest>> active;
    std::map<std::string, unsigned int> inFlight; // per host
    // Learned from answers: until Done has seen HTTP/2 from a host, the perHost cap applies to it.
    std::map<std::string, bool> multiplexed;      // hosts that answered over HTTP/2
    bool stopping = false;
    std::thread thread;
    // A fixed seed, so the sequence of draws repeats from run to run.
    std::mt19937 jitter{12345};
    std::atomic<std::uint64_t> requests{0}, aborted{0}, retried{0}, failed{0}, bytes{0},
        connects{0}, unsent{0};

    // Scheme and port are part of the key, so http and https on one host name are capped and
    // counted apart.
    static std::string HostKey(const HttpRequest& r)
    {
        return r.parts.scheme + "://" + r.parts.host + ":" + r.parts.port;
    }

    // libcurl's body callback, run inside curl_multi_perform without the mutex. A return value
    // short of the bytes given makes libcurl end the transfer with a write error, and overflow
    // lets Done report that as TooLarge. With maxBytes 100 and 90 held, a chunk of 10 is taken and
    // one of 20 is refused whole.
    static std::size_t Write(char* data, std::size_t size, std::size_t n, void* user)
    {
        HttpRequest* r = static_cast<HttpRequest*>(user);
        const std::size_t bytes = size * n;
        if (r->result.body.size() + bytes > r->maxBytes) {
            r->overflow = true;
            return 0; // ends the transfer
        }
        r->result.body.insert(r->result.body.end(), data, data + bytes);
        return bytes;
    }

    // The mutex held.
    CURL* MakeEasy(HttpRequest* r)
    {
        // Each attempt gets a new handle. Connections are kept by the multi handle, so a retry can
        // still reuse one.
        CURL* e = curl_easy_init();
        if (!e)
            return nullptr;
        curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, r);
        r->detail[0] = '\0';
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, r->detail);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect keeps the scheme: https never falls to http, and an
        // http URL is not made to reach a TLS host it was not given.
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, r->parts.scheme.c_str());
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, settings.maxRedirects);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_2TLS));
        // Over TLS, wait for the first connection's answer: if it is
        // HTTP/2 the rest go on it as streams. Cleartext is HTTP/1.1.
        if (r->parts.scheme == "https")
            curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!settings.caFile.empty())
            curl_easy_setopt(e, CURLOPT_CAINFO, settings.caFile.c_str());
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, settings.transferTimeoutMs);
        // Ends a transfer early when the server announces a larger body; Write holds the limit
        // where no size was announced.
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(r->maxBytes));
        // Without this libcurl may use signals for its timeouts, which does not suit a program
        // with several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        // libcurl does not copy this list. The requests share it, so it may be freed only after
        // the last handle is gone.
        if (headers)
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(e, CURLOPT_USERAGENT, "quorl-view");
        return e;
    }

    // The mutex held. Once it is released the caller may move the result out, so the engine must
    // not touch the result after this. The body of anything but a success is dropped, so no
    // partial body or error page is handed out. Aborted requests are counted by the callers of
    // this, not as failed. All waiters are woken because one condition variable serves every
    // request.
    void Finish(const std::shared_ptr<HttpRequest>& r, HttpOutcome outcome,
                const std::string& error)
    {
        r->result.outcome = outcome;
        r->result.error = error;
        if (outcome != HttpOutcome::Ok)
            r->result.body.clear();
        if (outcome != HttpOutcome::Ok && outcome != HttpOutcome::Aborted)
            ++failed;
        r->done = true;
        doneCv.notify_all();
    }

    // The mutex held. libcurl wants a handle taken off the multi handle before it is cleaned up.
    // Erasing from active destroys the map's pointer, so r must be the caller's own copy and not a
    // reference into the map. Without a handle this does nothing, so a host's count is not lowered
    // twice.
    void Release(const std::shared_ptr<HttpRequest>& r)
    {
        if (!r->easy)
            return;
        curl_multi_remove_handle(multi, r->easy);
        curl_easy_cleanup(r->easy);
        active.erase(r->easy);
        r->easy = nullptr;
        if (r->active) {
            --inFlight[HostKey(*r)];
            r->active = false;
        }
    }

    // The base delay doubles with each attempt, and up to a quarter is added at random so that
    // requests that failed together do not all return together. With backoffMs 200, attempt 0
    // gives 200 to 250 ms and attempt 3 gives 1600 to 2000 ms. The shift stops at 10, a factor of
    // 1024.
    long Backoff(unsigned int attempt)
    {
        const long base = settings.backoffMs << std::min(attempt, 10u);
        std::uniform_int_distribution<long> d(0, base / 4);
        return base + d(jitter);
    }

    // The mutex held: a transfer ended with `code`.
    void Done(const std::shared_ptr<HttpRequest>& r, CURLcode code)
    {
        // Everything wanted from the handle is read before Release destroys it; type points into
        // the handle's memory, so it is copied as well.
        long status = 0, version = 0, connectsMade = 0;
        curl_off_t retryAfter = 0;
        char* type = nullptr;
        curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(r->easy, CURLINFO_HTTP_VERSION, &version);
        curl_easy_getinfo(r->easy, CURLINFO_NUM_CONNECTS, &connectsMade);
        curl_easy_getinfo(r->easy, CURLINFO_RETRY_AFTER, &retryAfter);
        curl_easy_getinfo(r->easy, CURLINFO_CONTENT_TYPE, &type);
        r->result.status = status;
        r->result.contentType = type ? type : "";
        connects += std::uint64_t(connectsMade);
        // The version is 0 when no answer came; any other than HTTP/2 is reported as 1.
        r->result.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : version ? 1 : 0;
        if (version == CURL_HTTP_VERSION_2_0)
            multiplexed[HostKey(*r)] = true;
        const std::string what = r->parts.display;
        // Gives the host's slot back first, so that a request waiting for its retry holds no room.
        Release(r);
        bool retry = false;
        long delayMs = 0;
        HttpOutcome outcome = HttpOutcome::Ok;
        std::string error;
        if (code == CURLE_OK) {
            bytes += r->result.body.size();
            if (status >= 200 && status < 300)
                return Finish(r, HttpOutcome::Ok, {});
            error = "'" + what + "': HTTP status " + std::to_string(status);
            if (status == 404 || status == 410)
                return Finish(r, HttpOutcome::NotFound, error);
            outcome = HttpOutcome::HttpError;
            // Other statuses would not change by asking again. Retry-After comes in seconds: 5
            // becomes 5000 ms, and 60 is cut to the default limit of 30000. Without it delayMs
            // stays 0, which selects Backoff below.
            if (status == 429 || status >= 500) {
                retry = true;
                if (retryAfter > 0)
                    delayMs =
                        long(std::min<curl_off_t>(retryAfter * 1000, settings.maxRetryAfterMs));
            }
        } else if (r->overflow || code == CURLE_FILESIZE_EXCEEDED) {
            return Finish(r, HttpOutcome::TooLarge,
                          "'" + what + "': the body is larger than the " +
                              std::to_string(r->maxBytes) + " bytes allowed");
        } else if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_TOO_MANY_REDIRECTS) {
            // SplitUrl has already held the first URL to http or https, so an unsupported protocol
            // here comes from a redirect that left the scheme.
            return Finish(
                r, HttpOutcome::Refused,
                "'" + what + "': " +
                    (code == CURLE_TOO_MANY_REDIRECTS
                         ? "more than " + std::to_string(settings.maxRedirects) + " redirects"
                         : std::string("redirected to another scheme")));
        } else {
            // libcurl's own words say which host and why, never a header.
            error = "'" + what + "': " + curl_easy_strerror(code);
            // MakeEasy emptied the buffer, so any text in it belongs to this attempt.
            if (r->detail[0])
                error += std::string(" (") + r->detail + ")";
            // A timeout counts as Unreachable only when neither a status nor any body came and the
            // last retry is spent. With retries left, the outcome chosen here is dropped as the
            // request goes back to waiting.
            if (Unreachable(code) || (code == CURLE_OPERATION_TIMEDOUT && status == 0 &&
                                      r->result.body.empty() && r->attempt >= settings.retries))
                outcome = HttpOutcome::Unreachable;
            else
                outcome = HttpOutcome::Broken;
            retry = Retryable(code);
        }
        if (retry && r->attempt < settings.retries && !r->cancelled) {
            // The next attempt appends to the same body, so a partial one or an error page has to
            // go first.
            r->result.body.clear();
            r->overflow = false;
            // Backoff gets the attempt before it is raised, so the first retry waits the undoubled
            // delay.
            r->due =
                Clock::now() + std::chrono::milliseconds(delayMs ? delayMs : Backoff(r->attempt));
            ++r->attempt;
            ++retried;
            waiting.push_back(r);
            return;
        }
        Finish(r, outcome, error);
    }

    // The mutex held: requests cancelled, retries due, queued ones started
    // while their host has room.
    void Schedule()
    {
        const Clock::time_point now = Clock::now();
        // Retries come first: one that is due joins the end of queued and can still start in this
        // same pass.
        for (auto it = waiting.begin(); it != waiting.end();) {
            if ((*it)->cancelled) {
                ++aborted;
                Finish(*it, HttpOutcome::Aborted, "cancelled");
                it = waiting.erase(it);
            } else if ((*it)->due <= now) {
                queued.push_back(*it);
                it = waiting.erase(it);
            } else
                ++it;
        }
        // Collected first, because Release erases from active and would invalidate the iterator of
        // the loop.
        std::vector<std::shared_ptr<HttpRequest>> cancelled;
        for (auto& a : active)
            if (a.second->cancelled)
                cancelled.push_back(a.second);
        for (auto& r : cancelled) {
            Release(r);
            ++aborted;
            Finish(r, HttpOutcome::Aborted, "cancelled");
        }
        for (auto it = queued.begin(); it != queued.end();) {
            // A copy, as erasing the entry destroys the queue's own pointer while r is still
            // needed.
            const std::shared_ptr<HttpRequest> r = *it;
            if (r->cancelled) {
                ++aborted;
                // attempt is 0 only before the first transfer, so a cancelled retry counts as
                // aborted but not as unsent.
                if (r->attempt == 0)
                    ++unsent;
                Finish(r, HttpOutcome::Aborted, "cancelled");
                it = queued.erase(it);
                continue;
            }
            const std::string host = HostKey(*r);
            // With the default settings 6 at first, and 16 once the host has answered over HTTP/2.
            const unsigned int cap =
                multiplexed[host] ? settings.perHostMultiplexed : settings.perHost;
            // Stepped over, not waited for: a full host does not hold back requests to others
            // further down the queue.
            if (inFlight[host] >= cap) {
                ++it;
                continue;
            }
            // The last word before it goes out.
            if (r->abandoned && r->abandoned()) {
                // The iterator stays where it is, so the next turn meets the same request and the
                // branch above counts, finishes and erases it. The callback ran with the mutex
                // held, so it must not call Start, Cancel or Wait on this client.
                r->cancelled = true;
                continue;
            }
            it = queued.erase(it);
            r->easy = MakeEasy(r.get());
            // The request is not in active yet and holds no slot, so a failure is cleaned up here
            // and not through Release.
            if (!r->easy || curl_multi_add_handle(multi, r->easy) != CURLM_OK) {
                if (r->easy)
                    curl_easy_cleanup(r->easy);
                r->easy = nullptr;
                Finish(r, HttpOutcome::Broken, "no memory for a request");
                continue;
            }
            active[r->easy] = r;
            r->active = true;
            const unsigned int now = ++inFlight[host];
            // Raises the recorded peak if this host's count is higher. A failed exchange reloads
            // peak, so the loop ends once the value is stored or no longer higher.
            unsigned int peak = owner->peakPerHost_.load();
            while (now > peak && !owner->peakPerHost_.compare_exchange_weak(peak, now)) {
            }
            ++requests;
            ++r->result.sent;
        }
    }

    // Body of the transfer thread. Each round schedules, transfers, collects what ended, schedules
    // again and sleeps. After stopping is set it goes on until the lists are empty, so that what
    // was queued is still finished and nobody is left waiting for it.
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping || !active.empty() || !queued.empty() || !waiting.empty()) {
            if (stopping) {
                for (auto& r : queued)
                    r->cancelled = true;
                for (auto& r : waiting)
                    r->cancelled = true;
                for (auto& a : active)
                    a.second->cancelled = true;
            }
            Schedule();
            // Callers may queue and cancel during the transfer. A cancelled request stays in
            // active until the next Schedule, as handles are removed on this thread.
            lock.unlock();
            int running = 0;
            curl_multi_perform(multi, &running);
            lock.lock();
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg != CURLMSG_DONE)
                    continue;
                auto it = active.find(m->easy_handle);
                if (it == active.end())
                    continue;
                // A copy, since Done erases the map entry. The message does not outlive the
                // handle's removal either, so its result is passed by value.
                const std::shared_ptr<HttpRequest> r = it->second;
                Done(r, m->data.result);
            }
            // Fills the slots just freed now, not after the sleep.
            Schedule();
            // Sleep until a socket has news, a retry is due or Start or
            // Cancel wakes us.
            int timeoutMs = 1000;
            // The time left is cut to whole milliseconds, so 1 is added: with 2.7 ms to go the
            // sleep is 3, not 2, and does not end just short of the retry. An overdue one cannot
            // make it negative.
            const Clock::time_point now = Clock::now();
            for (const auto& w : waiting)
                timeoutMs = std::min<int>(
                    timeoutMs,
                    int(std::max<long long>(
                        0, std::chrono::duration_cast<std::chrono::milliseconds>(w->due - now)
                                   .count() +
                               1)));
            // Asked again before the sleep, so that shutting down does not wait out one more poll.
            if (stopping && active.empty() && queued.empty() && waiting.empty())
                break;
            lock.unlock();
            // A wakeup sent between the unlock and this call is not lost: libcurl then lets the
            // poll return at once.
            curl_multi_poll(multi, nullptr, 0, timeoutMs, nullptr);
            lock.lock();
        }
    }
};

HttpClient::HttpClient(HttpSettings settings) : engine_(std::make_unique<Engine>())
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    engine_->settings = std::move(settings);
    engine_->owner = this;
    engine_->multi = curl_multi_init();
    curl_multi_setopt(engine_->multi, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
    // This limits connections, while the caps in Schedule limit requests: over HTTP/2 many
    // requests can share one connection.
    curl_multi_setopt(engine_->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      long(engine_->settings.perHost));
    // Idle connections kept for the next requests: by default libcurl keeps
    // four for each transfer it holds now, and between two views it holds
    // few, so that every jump would connect (and shake hands) again.
    curl_multi_setopt(engine_->multi, CURLMOPT_MAXCONNECTS, 64L);
    for (const std::string& h : engine_->settings.headers)
        engine_->headers = curl_slist_append(engine_->headers, h.c_str());
    // Started last, as Run uses the settings, the multi handle and the headers from its first
    // round.
    engine_->thread = std::thread([e = engine_.get()] { e->Run(); });
}

// The wakeup cuts the thread's sleep short so that it sees the flag. The multi handle and the
// header list are freed only after the join, because the thread uses both until it ends.
HttpClient::~HttpClient()
{
    {
        std::lock_guard<std::mutex> lock(engine_->mutex);
        engine_->stopping = true;
    }
    curl_multi_wakeup(engine_->multi);
    engine_->thread.join();
    curl_multi_cleanup(engine_->multi);
    curl_slist_free_all(engine_->headers);
}

std::shared_ptr<HttpRequest> HttpClient::Start(const std::string& url, std::size_t maxBytes,
                                               std::function<bool()> abandoned)
{
    auto r = std::make_shared<HttpRequest>();
    r->url = url;
    r->maxBytes = maxBytes;
    r->abandoned = std::move(abandoned);
    std::string why;
    std::unique_lock<std::mutex> lock(engine_->mutex);
    // A refused request is returned already done, so callers treat it like any other. No notify is
    // needed, as nobody can be waiting for it yet.
    if (!SplitUrl(url, &r->parts, &why)) {
        r->result.outcome = HttpOutcome::Refused;
        r->result.error = why;
        r->done = true;
        return r;
    }
    // Run may already have ended, so nothing more is queued; the result keeps its default outcome,
    // Aborted.
    if (engine_->stopping) {
        r->done = true;
        return r;
    }
    engine_->queued.push_back(r);
    lock.unlock();
    curl_multi_wakeup(engine_->multi);
    return r;
}

// Only sets a flag; Schedule does the removal on the transfer thread. The request is therefore
// done a little later, and a caller that needs its end still has to Wait. One that is already done
// keeps its result.
void HttpClient::Cancel(const std::shared_ptr<HttpRequest>& request)
{
    {
        std::lock_guard<std::mutex> lock(engine_->mutex);
        if (request->done)
            return;
        request->cancelled = true;
    }
    curl_multi_wakeup(engine_->multi);
}

// The condition is tested before sleeping, so a finished request returns true even with 0 seconds.
// It is tested again at each wake, as doneCv also signals the end of other requests.
bool HttpClient::Wait(const std::shared_ptr<HttpRequest>& request, double seconds)
{
    std::unique_lock<std::mutex> lock(engine_->mutex);
    return engine_->doneCv.wait_for(lock, std::chrono::microseconds(long(seconds * 1e6)),
                                    [&] { return request->done; });
}

HttpResult HttpClient::Take(const std::shared_ptr<HttpRequest>& request)
{
    std::lock_guard<std::mutex> lock(engine_->mutex);
    return std::move(request->result);
}

// Results stand in the order of urls, whatever order they finish in. An empty list counts as all
// done and returns at once.
std::vector<HttpResult> HttpClient::FetchAll(const std::vector<std::string>& urls,
                                             std::size_t maxBytes,
                                             const std::function<bool()>& abandoned)
{
    std::vector<std::shared_ptr<HttpRequest>> requests;
    for (const std::string& url : urls)
        requests.push_back(Start(url, maxBytes, abandoned));
    bool cancelled = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(engine_->mutex);
            const auto allDone = [&] {
                for (const auto& r : requests)
                    if (!r->done)
                        return false;
                return true;
            };
            if (engine_->doneCv.wait_for(lock, std::chrono::milliseconds(5), allDone))
                break;
        }
        // Cancelled once, after which the loop still runs until every request is done, as Take
        // needs them finished. Those that ended before keep their results. The block above has let
        // go of the mutex, which Cancel locks itself.
        if (!cancelled && abandoned && abandoned()) {
            cancelled = true;
            for (const auto& r : requests)
                Cancel(r);
        }
    }
    std::vector<HttpResult> out;
    for (const auto& r : requests)
        out.push_back(Take(r));
    return out;
}

HttpResult HttpClient::Fetch(const std::string& url, std::size_t maxBytes,
                             const std::function<bool()>& abandoned)
{
    // One URL gives exactly one result, so the first entry exists.
    return std::move(FetchAll({url}, maxBytes, abandoned)[0]);
}

// Each counter is read on its own, so while transfers run the numbers may belong to slightly
// different moments.
HttpClient::Stats HttpClient::stats() const
{
    Stats s;
    s.requests = engine_->requests;
    s.aborted = engine_->aborted;
    s.retried = engine_->retried;
    s.failed = engine_->failed;
    s.bytes = engine_->bytes;
    s.connects = engine_->connects;
    s.unsent = engine_->unsent;
    return s;
}

} // namespace qview
