// Base fixture of the suites that go through the exports: starts every test
// without a library instance and with no GL error pending, and ends it with
// the instance shut down.
#ifndef QUORL_TEST_FIXTURE_H
#define QUORL_TEST_FIXTURE_H

#include <gtest/gtest.h>

#include "gl_context.h"
#include "gl_recorder.h"
#include "images.h"
#include "quorl_api.h"
#include "reports.h"

namespace qtest {

class QuorlTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        api = LoadQuorl(&error);
        ASSERT_NE(api, nullptr) << error;
        api->Shutdown();
        DrainGlErrors();
    }
    void TearDown() override
    {
        if (api)
            api->Shutdown();
        DrainGlErrors();
    }

    const QuorlApi* api = nullptr;
};

} // namespace qtest

#endif
