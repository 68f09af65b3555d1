// The version this library was built as: a program built with an older
// header asks it here.
#include "tolvane.h"

#define VERSION_TEXT_OF(n) #n
#define VERSION_TEXT(n) VERSION_TEXT_OF(n)

const char *S3_get_library_version(int *majorReturn, int *minorReturn, int *patchReturn)
{
    if (majorReturn) {
        *majorReturn = TOLVANE_VERSION_MAJOR;
    }
    if (minorReturn) {
        *minorReturn = TOLVANE_VERSION_MINOR;
    }
    if (patchReturn) {
        *patchReturn = TOLVANE_VERSION_PATCH;
    }
    return VERSION_TEXT(TOLVANE_VERSION_MAJOR) "." VERSION_TEXT(TOLVANE_VERSION_MINOR) "."
        VERSION_TEXT(TOLVANE_VERSION_PATCH);
}
