// The one bounded appender every module uses for its fixed text fields.
#include <gtest/gtest.h>

#include <string.h>
#include <string>

#include "util.h"

namespace {

TEST(AppendText, CutsAtTheCapacityKeepsTheTerminatorAndReportsOverflow)
{
    // The capacity counts text bytes without the terminator, so a field needs one byte more. In
    // "one too many", "ab" leaves room for 2 of 4, so "cd" is copied, the length becomes 4 and the
    // result is 0.
    struct Case {
        const char *name;
        std::string before;  // the field's text before the call
        int capacity;
        std::string text;
        int whole;
        std::string after;
    } cases[] = {
        {"fits", "ab", 8, "cde", 1, "abcde"},
        {"fills exactly", "ab", 5, "cde", 1, "abcde"},
        {"one too many", "ab", 4, "cde", 0, "abcd"},
        {"full field takes nothing", "abcd", 4, "e", 0, "abcd"},
        {"empty text", "ab", 2, "", 1, "ab"},
        {"capacity zero", "", 0, "x", 0, ""},
        {"embedded NUL copied as a byte", "", 4, std::string("a\0b", 3), 1, std::string("a\0b", 3)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char field[16];
        // A known filler makes any stray write visible in the loop at the end.
        memset(field, 'Z', sizeof(field));
        memcpy(field, c.before.data(), c.before.size());
        field[c.before.size()] = 0;
        int len = static_cast<int>(c.before.size());
        EXPECT_EQ(c.whole, appendText(field, &len, c.capacity, c.text.data(),
                                      static_cast<int>(c.text.size())));
        // ASSERT, because the length is used as an index below.
        ASSERT_EQ(static_cast<int>(c.after.size()), len);
        // Built from the length, since a C string comparison would stop at the embedded NUL.
        EXPECT_EQ(c.after, std::string(field, static_cast<size_t>(len)));
        EXPECT_EQ(0, field[len]);
        // Nothing is written past the terminator.
        for (size_t i = static_cast<size_t>(len) + 1; i < sizeof(field); i++) {
            EXPECT_EQ('Z', field[i]) << i;
        }
    }
}

TEST(AppendText, PiecesAddUpUntilTheCapacity)
{
    // Five bytes of text plus the terminator.
    char field[6];
    int len = 0;
    field[0] = 0;
    EXPECT_EQ(1, appendText(field, &len, 5, "ab", 2));
    EXPECT_EQ(1, appendText(field, &len, 5, "cd", 2));
    // Four bytes are used, so only the "e" of "ef" fits.
    EXPECT_EQ(0, appendText(field, &len, 5, "ef", 2));
    EXPECT_STREQ("abcde", field);
    EXPECT_EQ(5, len);
    EXPECT_EQ(0, appendText(field, &len, 5, "g", 1));
    EXPECT_STREQ("abcde", field);
}

TEST(AppendText, FieldAlreadyPastItsCapacityIsLeftAlone)
{
    char field[8] = "abcdef";
    // The length is already 2 over the capacity of 4; the text is neither extended nor cut back.
    int len = 6;
    EXPECT_EQ(0, appendText(field, &len, 4, "x", 1));
    EXPECT_EQ(6, len);
    EXPECT_STREQ("abcdef", field);
    // A negative capacity (a caller's size of 0 or less) writes nothing either.
    char one[1] = {'Q'};
    // Not even a terminator may be written here, which the untouched 'Q' shows.
    int none = 0;
    EXPECT_EQ(0, appendText(one, &none, -1, "x", 1));
    EXPECT_EQ('Q', one[0]);
}

}  // namespace
