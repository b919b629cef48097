// The transport against real servers on 127.0.0.1: lighttpd for what a
// web host does (files, keep-alive, redirects, TLS with HTTP/2), the fault
// server for what goes wrong (errors, Retry-After, cut bodies, stalls).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/http.h"
#include "remote/servers.h"
#include "temp_folder.h"

namespace {

using qview::HttpClient;
using qview::HttpOutcome;
using qview::HttpResult;
using qview::HttpSettings;

double Since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Quick retries, so that a test of them takes milliseconds.
HttpSettings Fast()
{
    HttpSettings s;
    s.retries = 2;
    s.backoffMs = 10;
    s.connectTimeoutMs = 2000;
    s.transferTimeoutMs = 5000;
    return s;
}

std::string Text(const HttpResult& r)
{
    return std::string(r.body.begin(), r.body.end());
}

class Served : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root_ = dir_.sub("root");
        std::filesystem::create_directories(root_ + "/d");
        for (int i = 0; i < 30; ++i)
            std::ofstream(root_ + "/d/" + std::to_string(i) + ".txt") << "file " << i;
        std::ofstream(root_ + "/big.bin") << std::string(100000, 'b');
        const std::string conf = dir_.sub("conf");
        std::filesystem::create_directories(conf);
        server_ = std::make_unique<qcheck::Lighttpd>(
            conf, root_, true,
            "url.redirect = ( \"^/to-tls$\" => \"https://127.0.0.1:@TLSPORT@/d/1.txt\", "
            "\"^/loop$\" => \"/loop\", "
            "\"^/moved$\" => \"/d/2.txt\" )");
        ASSERT_TRUE(server_->ok()) << server_->error();
    }
    qcheck::TempFolder dir_;
    std::string root_;
    std::unique_ptr<qcheck::Lighttpd> server_;
};

TEST_F(Served, FilesOverKeptAliveConnectionsWithinTheCap)
{
    HttpClient client(Fast());
    std::vector<std::string> urls;
    for (int i = 0; i < 30; ++i)
        urls.push_back(server_->url("/d/" + std::to_string(i) + ".txt"));
    const std::vector<HttpResult> got = client.FetchAll(urls, 1 << 20);
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(got[i].ok()) << got[i].error;
        EXPECT_EQ("file " + std::to_string(i), Text(got[i]));
    }
    const HttpClient::Stats s = client.stats();
    EXPECT_EQ(30u, s.requests);
    EXPECT_LE(client.peakPerHost(), 6u);
    // Six connections at most, each used again.
    EXPECT_LE(s.connects, 6u);
    EXPECT_GE(s.connects, 1u);
    EXPECT_EQ(0u, s.failed);
}

TEST_F(Served, WhatIsRefusedOrMissing)
{
    HttpClient client(Fast());
    struct Case {
        std::string url;
        std::size_t maxBytes;
        HttpOutcome outcome;
        const char* says;
    };
    const Case cases[] = {
        {server_->url("/d/none.txt"), 1 << 20, HttpOutcome::NotFound, "404"},
        // Content-Length says it; the body is not read.
        {server_->url("/big.bin"), 99999, HttpOutcome::TooLarge, "larger than the 99999"},
        {server_->url("/loop"), 1 << 20, HttpOutcome::Refused, "more than 5 redirects"},
        {server_->url("/to-tls"), 1 << 20, HttpOutcome::Refused, "another scheme"},
        // Certificates are verified: without the test's CA, no connection.
        {server_->tlsUrl("/d/1.txt"), 1 << 20, HttpOutcome::Unreachable, "certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const HttpResult r = client.Fetch(c.url, c.maxBytes);
        EXPECT_EQ(int(c.outcome), int(r.outcome)) << r.error;
        EXPECT_NE(std::string::npos, r.error.find(c.says)) << r.error;
        EXPECT_TRUE(r.body.empty());
    }
    const HttpResult moved = client.Fetch(server_->url("/moved"), 1 << 20);
    EXPECT_TRUE(moved.ok()) << moved.error;
    EXPECT_EQ("file 2", Text(moved));
    const HttpResult exact = client.Fetch(server_->url("/big.bin"), 100000);
    EXPECT_TRUE(exact.ok()) << exact.error;
    EXPECT_EQ(100000u, exact.body.size());
}

TEST_F(Served, TlsWithAnAddedCaOverHttp2)
{
    HttpSettings s = Fast();
    s.caFile = server_->caFile();
    HttpClient client(s);
    std::vector<std::string> urls;
    for (int i = 0; i < 30; ++i)
        urls.push_back(server_->tlsUrl("/d/" + std::to_string(i) + ".txt"));
    const std::vector<HttpResult> got = client.FetchAll(urls, 1 << 20);
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(got[i].ok()) << got[i].error;
        EXPECT_EQ("file " + std::to_string(i), Text(got[i]));
    }
    EXPECT_EQ(2, got[29].httpVersion) << "HTTP/" << got[29].httpVersion;
    EXPECT_LE(client.stats().connects, 6u);
}

TEST(Http, OnlyHttpAndHttpsAreAsked)
{
    HttpClient client(Fast());
    for (const char* url : {"ftp://127.0.0.1/x", "file:///etc/passwd", "gopher://127.0.0.1/",
                            "127.0.0.1/x", "", "http://"}) {
        SCOPED_TRACE(url);
        const HttpResult r = client.Fetch(url, 1024);
        EXPECT_EQ(int(HttpOutcome::Refused), int(r.outcome));
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ("", qview::ShowableUrl(url));
    }
    EXPECT_EQ(0u, client.stats().requests);
    EXPECT_EQ("http://user:***@h:81/p?q", qview::ShowableUrl("http://user:hunter2@h:81/p?q"));
    EXPECT_EQ("https://h/p", qview::ShowableUrl("https://h/p"));
}

TEST(Http, HeaderLines)
{
    struct Case {
        const char* header;
        bool ok;
    };
    const Case cases[] = {{"Authorization: Bearer SECRET", true},
                          {"X-Token:SECRET", true},
                          {"X-Empty:", true},
                          {"no colon SECRET", false},
                          {": SECRET", false},
                          {"Bad Name: SECRET", false},
                          {"X-Split: SECRET\r\nHost: evil", false},
                          {"X-Line: SECRET\nb", false}};
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(c.ok, qview::ValidHeader(c.header, &error)) << c.header;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            // The value is never repeated.
            EXPECT_EQ(std::string::npos, error.find("SECRET")) << error;
        }
    }
}

TEST(Http, RetriesWhatMayPassAndNotWhatWillNot)
{
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    HttpClient client(Fast());
    struct Case {
        std::string path;
        HttpOutcome outcome;
        int asks; // the server saw
        double atLeast;
    };
    const Case cases[] = {
        {"/fail/a/2", HttpOutcome::Ok, 3, 0.0},          // two 500s, then it works
        {"/fail/b/9", HttpOutcome::HttpError, 3, 0.0},   // gives up after two retries
        {"/flaky/c/1", HttpOutcome::Ok, 2, 0.9},         // Retry-After: 1 honoured
        {"/status/404", HttpOutcome::NotFound, 1, 0.0},  // never retried
        {"/status/403", HttpOutcome::HttpError, 1, 0.0}, // nor this
        {"/cut", HttpOutcome::Broken, 3, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto t0 = std::chrono::steady_clock::now();
        const HttpResult r = client.Fetch(server.url(c.path), 1 << 20);
        EXPECT_EQ(int(c.outcome), int(r.outcome)) << r.error;
        EXPECT_EQ(c.asks, server.asks(c.path));
        EXPECT_GE(Since(t0), c.atLeast);
        if (c.outcome == HttpOutcome::Ok)
            EXPECT_EQ("ok " + c.path, Text(r));
        else
            EXPECT_TRUE(r.body.empty());
    }
    const HttpClient::Stats s = client.stats();
    EXPECT_EQ(2u + 2u + 1u + 2u, s.retried);
    EXPECT_EQ(4u, s.failed);
}

TEST(Http, StallsTimeOut)
{
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    HttpSettings settings = Fast();
    settings.transferTimeoutMs = 300;
    settings.retries = 1;
    HttpClient client(settings);
    const auto t0 = std::chrono::steady_clock::now();
    const HttpResult r = client.Fetch(server.url("/stall"), 1 << 20);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(std::string::npos, r.error.find("imeout")) << r.error;
    EXPECT_EQ(2, server.asks("/stall"));
    EXPECT_LT(Since(t0), 3.0);
}

TEST(Http, CancelledRequestsLeaveTheWire)
{
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    HttpClient client(Fast());
    // In flight: the server holds them; cancelling closes their connections.
    std::vector<std::shared_ptr<qview::HttpRequest>> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(client.Start(server.url("/stall"), 1024));
    for (int i = 0; i < 200 && server.stalled() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(3, server.stalled());
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& r : held)
        client.Cancel(r);
    for (const auto& r : held) {
        ASSERT_TRUE(client.Wait(r, 2.0));
        EXPECT_EQ(int(HttpOutcome::Aborted), int(client.Take(r).outcome));
    }
    EXPECT_LT(Since(t0), 1.0);
    for (int i = 0; i < 200 && server.stalled() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(0, server.stalled());
    // Queued behind the cap, and abandoned while waiting: never sent.
    HttpSettings one = Fast();
    one.perHost = 1;
    HttpClient single(one);
    bool abandon = false;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        abandon = true;
    });
    const std::vector<HttpResult> got = single.FetchAll(
        {server.url("/slow/400"), server.url("/ok/never")}, 1024, [&] { return abandon; });
    later.join();
    EXPECT_EQ(int(HttpOutcome::Aborted), int(got[0].outcome));
    EXPECT_EQ(int(HttpOutcome::Aborted), int(got[1].outcome));
    EXPECT_EQ(0, server.asks("/ok/never"));
    EXPECT_EQ(3u + 2u, client.stats().aborted + single.stats().aborted);
}

TEST(Http, TheCapHoldsAtTheServer)
{
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    HttpSettings s = Fast();
    s.perHost = 4;
    HttpClient client(s);
    std::vector<std::string> urls;
    for (int i = 0; i < 16; ++i)
        urls.push_back(server.url("/slow/50?" + std::to_string(i)));
    const std::vector<HttpResult> got = client.FetchAll(urls, 1024);
    for (const HttpResult& r : got)
        EXPECT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(4, server.peakConcurrent());
    EXPECT_LE(server.connections(), 4);
}

TEST(Http, SecretsAreSentButNeverShown)
{
    qcheck::FaultServer server;
    ASSERT_TRUE(server.ok());
    HttpSettings s = Fast();
    s.headers = {"Authorization: Bearer s3cret-token", "X-Key: k3y-value"};
    HttpClient client(s);
    const std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(server.port());
    for (const char* path : {"/status/500", "/status/404", "/cut"}) {
        const HttpResult r = client.Fetch(url + path, 1024);
        EXPECT_FALSE(r.ok());
        for (const char* secret : {"s3cret", "k3y-value", "hunter2"})
            EXPECT_EQ(std::string::npos, r.error.find(secret)) << r.error;
        EXPECT_NE(std::string::npos, r.error.find("user:***@")) << r.error;
    }
    const std::string seen = server.headersSeen();
    EXPECT_NE(std::string::npos, seen.find("Authorization: Bearer s3cret-token"));
    EXPECT_NE(std::string::npos, seen.find("X-Key: k3y-value"));
}

} // namespace
