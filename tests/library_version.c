/* The library a program runs with states the version of the header it was
 * built from, in numbers and as text. Plain C, strict: the header is the
 * interface of C programs too. */
#include <stdio.h>
#include <string.h>

#include "tolvane.h"

int main(void)
{
    int major = -1, minor = -1, patch = -1;
    const char *text = S3_get_library_version(&major, &minor, &patch);
    char expected[32];
    snprintf(expected, sizeof(expected), "%d.%d.%d", TOLVANE_VERSION_MAJOR,
             TOLVANE_VERSION_MINOR, TOLVANE_VERSION_PATCH);

    int failed = 0;
    if (major != TOLVANE_VERSION_MAJOR || minor != TOLVANE_VERSION_MINOR ||
        patch != TOLVANE_VERSION_PATCH) {
        printf("library %d.%d.%d, header %s\n", major, minor, patch, expected);
        failed = 1;
    }
    if (!text || strcmp(text, expected) != 0) {
        printf("library text \"%s\", header %s\n", text ? text : "(null)", expected);
        failed = 1;
    }
    /* Each number may be left out. */
    if (S3_get_library_version(NULL, NULL, NULL) != text) {
        printf("a second call gave another text\n");
        failed = 1;
    }
    if (!failed) {
        printf("library and header: %s\n", expected);
    }
    return failed;
}
