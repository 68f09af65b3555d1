// publish: keeps a static site's bucket in step with its local tree.
#include <cstdio>

#include "settings.h"

int main(int argc, char **argv)
{
    loadSettings();
    if (argc != 1 && argc != 2) {
        std::printf("usage:%s[filetoupload]\n", argv[0]);
        std::fflush(stdout);
        return 2;
    }
    return 0;
}
