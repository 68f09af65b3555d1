#include <gtest/gtest.h>

#include "tolvane.h"

TEST(StatusName, EndsAndOutOfRange)
{
    EXPECT_STREQ("OK", S3_get_status_name(S3StatusOK));
    EXPECT_STREQ("HttpErrorUnknown", S3_get_status_name(S3StatusHttpErrorUnknown));
    EXPECT_STREQ("Unknown", S3_get_status_name(static_cast<S3Status>(118)));
    EXPECT_STREQ("Unknown", S3_get_status_name(static_cast<S3Status>(-1)));
}
