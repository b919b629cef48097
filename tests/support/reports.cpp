/*
 * Turns assertion lines printed to stderr into Report records, using GoogleTest's stream capture.
 * The constructor starts the capture, and Stop ends it and parses the text. The destructor calls
 * Stop if nobody has, so the redirection does not outlive the object.
 */
#include "reports.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace qtest {

ReportCapture::ReportCapture()
{
    std::fflush(stderr);
    // GoogleTest permits one stderr capture at a time, so two ReportCapture objects must not be
    // active together.
    testing::internal::CaptureStderr();
}

ReportCapture::~ReportCapture()
{
    if (active_)
        Stop();
}

std::vector<Report> ReportCapture::Stop()
{
    active_ = false;
    std::fflush(stderr);
    const std::string text = testing::internal::GetCapturedStderr();
    std::vector<Report> out;
    std::istringstream in(text);
    const std::string prefix = "Quorl assertion failed: ";
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.compare(0, prefix.size(), prefix) != 0)
            continue;
        // Searching from the right keeps a condition that itself contains ", file " in one piece.
        const std::size_t filePos = line.rfind(", file ");
        const std::size_t linePos = line.rfind(", line ");
        if (filePos == std::string::npos || linePos == std::string::npos || linePos < filePos)
            continue;
        Report r;
        r.condition = line.substr(prefix.size(), filePos - prefix.size());
        r.file = line.substr(filePos + 7, linePos - filePos - 7);
        r.line = std::atoi(line.c_str() + linePos + 7);
        out.push_back(r);
    }
    return out;
}

} // namespace qtest
