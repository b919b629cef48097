// The command line for a URL: where the build has an HTTP client a URL is
// the image and --header / --cacert are checked; where it has none (the
// Windows builds) a URL is refused as a bad command line, saying why.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/options.h"
#include "temp_folder.h"

namespace {

using qview::Options;

TEST(UrlOptions, WhatTheCommandLineTakes)
{
    qcheck::TempFolder dir;
    const std::string headers = dir.sub("headers.txt");
    std::ofstream(headers) << "Authorization: Bearer abc\r\n\r\nX-Two: 2\n";
    const std::string empty = dir.sub("empty.txt");
    std::ofstream(empty) << "\n\n";
    struct Case {
        std::vector<std::string> args;
        bool ok;
        const char* says; // in the error
    };
#if defined(QUORL_VIEW_HAVE_REMOTE)
    const Case cases[] = {
        {{"https://h/iiif/a/info.json"}, true, ""},
        {{"--header", "X-A: 1", "--header", "@" + headers, "HTTP://h/a.dzi"}, true, ""},
        {{"--header", "X-A 1", "http://h/a.dzi"}, false, "--header"},
        {{"--header", "X-A: 1\nHost: h", "http://h/a.dzi"}, false, "line break"},
        {{"--header", "@" + dir.sub("none.txt"), "http://h/a.dzi"}, false, "cannot read"},
        {{"--header", "@" + empty, "http://h/a.dzi"}, false, "no header"},
        {{"--cacert", dir.sub("none.pem"), "https://h/a.dzi"}, false, "--cacert"},
        {{"--header"}, false, "needs a value"},
    };
#else
    const Case cases[] = {
        {{"https://h/iiif/a/info.json"}, false, "not supported"},
        {{"--snapshot", "o.png", "HTTP://h/a.dzi"}, false, "not supported"},
    };
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        Options o;
        std::string error;
        EXPECT_EQ(c.ok, qview::ParseOptions(c.args, &o, &error)) << error;
        EXPECT_NE(std::string::npos, error.find(c.says)) << error;
        // A header's value is never repeated.
        EXPECT_EQ(std::string::npos, error.find("Bearer")) << error;
        if (c.ok) {
            EXPECT_EQ(c.args.back(), o.image);
        }
    }
#if defined(QUORL_VIEW_HAVE_REMOTE)
    Options o;
    std::string error;
    ASSERT_TRUE(qview::ParseOptions({"--header", "X-A: 1", "--header", "@" + headers, "http://h/"},
                                    &o, &error));
    EXPECT_EQ((std::vector<std::string>{"X-A: 1", "Authorization: Bearer abc", "X-Two: 2"}),
              o.headers);
#endif
}

} // namespace
