// The tool's house: its files live in rooms by job (tool/README.md), and
// neither its modules nor its rooms include each other in a circle.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "patterns.h"

namespace {

namespace fs = std::filesystem;

using Graph = std::map<std::string, std::set<std::string>>;

const std::string toolDir = std::string(TOLVANE_SOURCE_DIR) + "/tool";

// A module: a file's path below tool/ without its extension ("s3/myS3Context").
std::string moduleOf(const std::string &path)
{
    return path.substr(0, path.rfind('.'));
}

// A room: the first folder of a path below tool/, or "" at the top.
std::string roomOf(const std::string &path)
{
    const std::string::size_type slash = path.find('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Which modules, and which rooms, the tool's files include ("..." only).
void readIncludes(Graph &modules, Graph &rooms)
{
    const std::string include = R"re(^\s*#\s*include\s*"([^"]+)")re";
    for (const auto &entry : fs::recursive_directory_iterator(toolDir)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".cpp" && ext != ".h") {
            continue;
        }
        const std::string path = entry.path().lexically_relative(toolDir).string();
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> match;
            if (!testsupport::searches(line, include, match) || !fs::exists(toolDir + "/" + match[0])) {
                continue;
            }
            if (moduleOf(match[0]) != moduleOf(path)) {
                modules[moduleOf(path)].insert(moduleOf(match[0]));
            }
            if (roomOf(match[0]) != roomOf(path)) {
                rooms[roomOf(path)].insert(roomOf(match[0]));
            }
        }
    }
}

// One circle of graph, as its nodes in order, or nothing.
std::vector<std::string> circleIn(const Graph &graph)
{
    std::map<std::string, int> state;  // 1: on the path, 2: done
    std::vector<std::string> path;
    std::vector<std::string> found;
    std::function<void(const std::string &)> visit = [&](const std::string &node) {
        state[node] = 1;
        path.push_back(node);
        const auto edges = graph.find(node);
        for (const std::string &next : edges == graph.end() ? std::set<std::string>() : edges->second) {
            if (!found.empty()) {
                break;
            }
            if (state[next] == 1) {
                found.assign(std::find(path.begin(), path.end(), next), path.end());
                found.push_back(next);
            } else if (state[next] == 0) {
                visit(next);
            }
        }
        path.pop_back();
        state[node] = 2;
    };
    for (const auto &[node, edges] : graph) {
        if (found.empty() && state[node] == 0) {
            visit(node);
        }
    }
    return found;
}

std::string joined(const std::vector<std::string> &nodes)
{
    std::string text;
    for (const std::string &node : nodes) {
        text += (text.empty() ? "" : " -> ") + (node.empty() ? std::string("(top)") : node);
    }
    return text;
}

TEST(ToolLayout, NoModuleOrRoomIncludesItsWayBack)
{
    Graph modules;
    Graph rooms;
    readIncludes(modules, rooms);
    ASSERT_GT(modules.size(), 15u);  // the files were read
    EXPECT_TRUE(circleIn(modules).empty()) << joined(circleIn(modules));
    EXPECT_TRUE(circleIn(rooms).empty()) << joined(circleIn(rooms));
}

TEST(ToolLayout, OnlyTheRunsTopLevelSitsAtTheTop)
{
    std::set<std::string> top;
    for (const auto &entry : fs::directory_iterator(toolDir)) {
        if (entry.is_regular_file()) {
            top.insert(entry.path().filename().string());
        }
    }
    EXPECT_EQ((std::set<std::string>{"README.md", "main.cpp", "plan.cpp", "plan.h", "sync.cpp",
                                     "sync.h"}),
              top);
}

TEST(ToolLayout, CirclesAreFound)
{
    EXPECT_EQ((std::vector<std::string>{"a", "b", "a"}), circleIn({{"a", {"b"}}, {"b", {"a"}}}));
    EXPECT_TRUE(circleIn({{"a", {"b"}}, {"b", {"c"}}, {"a2", {"c"}}}).empty());
}

}  // namespace
