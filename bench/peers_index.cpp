// Writes the site's index pages into a tree, exactly as publish's default run
// does before it synchronises, so that the peer tools are given the same tree.
//   peers_index ROOT
#include <cstdio>
#include <string>

#include "index/myListTool.h"
#include "settings/settings.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: peers_index ROOT\n", stderr);
        return 2;
    }
    loadSettings();
    // The pages' report lines are publish's business; keep them out of the way.
    if (!std::freopen("/dev/null", "w", stdout)) {
        return 1;
    }
    myListTool(argv[1]);
    return 0;
}
