// Captures the library's debug assertion reports (written to the standard
// error stream) around a stretch of calls.
#ifndef QUORL_TEST_REPORTS_H
#define QUORL_TEST_REPORTS_H

#include <string>
#include <vector>

namespace qtest {

struct Report {
    std::string condition;
    std::string file;
    int line = 0;
};

// Whether the library under test was built with debug assertions.
constexpr bool kReportsEnabled = QUORL_TEST_EXPECT_REPORTS != 0;

class ReportCapture {
  public:
    ReportCapture();
    ~ReportCapture();
    // Ends the capture; the reports found, other output dropped.
    std::vector<Report> Stop();

  private:
    bool active_ = true;
};

} // namespace qtest

#endif
