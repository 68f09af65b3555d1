// The plan of a run, made from the two sides alone: what goes up, what stays,
// what is deleted or why nothing is, and the dry run's account of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plan.h"
#include "settings/siteSettings.h"

namespace {

// Size and md5 default to the same values on both sides, so two objects with one key count as
// unchanged unless a test spells out a difference.
S3Obj object(const std::string &key, uint64_t size = 1, const std::string &md5 = "m")
{
    S3Obj obj;
    obj.key = key;
    obj.size = size;
    obj.md5 = md5;
    // Fixed, because the dry run prints it and the expected text below holds the number.
    obj.lastModified = 1700000000;
    return obj;
}

S3ObjSet objects(const std::vector<std::string> &keys)
{
    S3ObjSet set;
    for (const std::string &key : keys) {
        set.insert(object(key));
    }
    return set;
}

// Keeps the plan's order, so the comparisons check the order of the uploads as well as their keys.
std::vector<std::string> uploadKeys(const Plan &plan)
{
    std::vector<std::string> keys;
    for (const PlannedUpload &upload : plan.uploads) {
        keys.push_back(upload.file.key + (upload.missing ? " (missing)" : ""));
    }
    return keys;
}

TEST(Plan, UploadsWhatIsNewOrChangedAndCountsTheRest)
{
    LocalSide local;
    // Against the bucket below, a.html is equal, b.html differs in size alone (2 against 1),
    // c.html in md5 alone, and new.html is absent there.
    local.files = {object("a.html"), object("b.html", 2), object("c.html", 1, "other"),
                   object("new.html"), object("_headers"), object("held.html")};
    BucketSide remote;
    remote.objects = {object("a.html"), object("b.html"), object("c.html")};
    PlanRules rules;
    rules.heldBack = {"held.html"};

    Plan plan = makePlan(local, remote, rules);
    EXPECT_EQ((std::vector<std::string>{"b.html", "c.html", "new.html (missing)"}), uploadKeys(plan));
    // Only a.html counts: _headers and the held back file are neither uploads nor unchanged.
    EXPECT_EQ(1u, plan.unchanged);
    EXPECT_FALSE(plan.deleting);

    // Forcing moves a.html from the unchanged count to the uploads; _headers and held.html still
    // stay out, and only new.html is marked missing.
    rules.force = true;
    plan = makePlan(local, remote, rules);
    EXPECT_EQ((std::vector<std::string>{"a.html", "b.html", "c.html", "new.html (missing)"}),
              uploadKeys(plan));
    EXPECT_EQ(0u, plan.unchanged);
}

TEST(Plan, DeletesOnlyWhatItMay)
{
    // Each row changes what decides a deletion. Two of four objects is exactly half and passes,
    // two of three is refused. An explicit cap replaces the half rule: 2 allows those same two, 1
    // refuses them. The index pages alone do not count as site files, so that row is refused even
    // under a cap of 256.
    struct Case {
        const char *name;
        std::vector<std::string> local;
        std::vector<std::string> remote;
        uint64_t maxDelete;
        bool explicitCap;
        bool refused;
        std::vector<std::string> deletions;
        std::string refusal;
    } cases[] = {
        {"a few", {"a", "b", "c"}, {"a", "b", "c", "x"}, 256, false, false, {"x"}, ""},
        {"half", {"a", "b"}, {"a", "b", "x", "y"}, 256, false, false, {"x", "y"}, ""},
        {"more than half", {"a"}, {"a", "x", "y"}, 256, false, false, {},
         "not deleting 2 of 3 objects: more than half of the bucket; set PUBLISH_MAX_DELETE to allow it"},
        {"more than half, cap set", {"a"}, {"a", "x", "y"}, 2, true, false, {"x", "y"}, ""},
        {"over the cap", {"a"}, {"a", "x", "y"}, 1, true, false, {},
         "not deleting 2 objects: more than PUBLISH_MAX_DELETE (1)"},
        {"index pages only", {"fileLists.html", "fileVector.html"}, {"fileLists.html", "x"}, 256, true,
         false, {}, "not deleting 1 objects: the site root holds no site file"},
        {"nothing to delete, no site file", {}, {}, 256, false, false, {}, ""},
        {"listing refused", {"a"}, {}, 256, false, true, {},
         "not deleting: the bucket could not be listed (AccessDenied)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LocalSide local;
        local.files = objects(c.local);
        BucketSide remote;
        remote.objects = objects(c.remote);
        remote.listingRefused = c.refused;
        PlanRules rules;
        rules.deleting = true;
        rules.maxDelete = c.maxDelete;
        rules.maxDeleteExplicit = c.explicitCap;
        const Plan plan = makePlan(local, remote, rules);
        // Stays true when the plan is refused: it tells that deletion was asked for, not that
        // anything goes.
        EXPECT_TRUE(plan.deleting);
        EXPECT_EQ(c.deletions, plan.deletions);
        EXPECT_EQ(c.refusal, plan.refusal);
        // A refusal by the cap, the half rule or the missing site files is a failure; one that
        // comes from a refused listing is not, though it has a text too.
        EXPECT_EQ(!c.refusal.empty() && !c.refused, plan.refusalFails);
    }
}

TEST(Plan, SymbolicLinksKeepTheirObjects)
{
    LocalSide local;
    local.files = objects({"index.html"});
    // The link docs keeps every key below docs/, and home.html keeps the object of that very name.
    // docsx.html merely starts with the same letters, so it is deleted.
    local.links = {"docs", "home.html"};
    BucketSide remote;
    remote.objects = objects({"docs/a.html", "docs/b/c.html", "docsx.html", "home.html", "index.html"});
    PlanRules rules;
    rules.deleting = true;
    const Plan plan = makePlan(local, remote, rules);
    // A link is named once, however many objects it keeps: docs stands for two here.
    EXPECT_EQ((std::vector<std::string>{"docs", "home.html"}), plan.keptLinks);
    EXPECT_EQ(std::vector<std::string>{"docsx.html"}, plan.deletions);
}

// A redirect object stays while its rule does; once the rule is gone it is
// a vanished key like any other, under the same cap.
TEST(Plan, RedirectObjectsGoWithTheirRules)
{
    LocalSide local;
    local.files = objects({"index.html", "new.html"});
    BucketSide remote;
    remote.objects = objects({"index.html", "new.html", "old.html", "older.html", "x.html"});
    PlanRules rules;
    rules.deleting = true;
    rules.maxDelete = 2;
    // Without this the last plan, three of five objects, would meet the half rule instead of the
    // cap.
    rules.maxDeleteExplicit = true;
    rules.redirectKeys = {"old.html", "older.html"};
    Plan plan = makePlan(local, remote, rules);
    EXPECT_EQ(std::vector<std::string>{"x.html"}, plan.deletions);
    // older.html joins x.html, which makes two deletions, just what the cap allows.
    rules.redirectKeys = {"old.html"};
    plan = makePlan(local, remote, rules);
    EXPECT_EQ((std::vector<std::string>{"older.html", "x.html"}), plan.deletions);
    // The third deletion passes the cap, and then none is made, rather than the first two.
    rules.redirectKeys.clear();
    plan = makePlan(local, remote, rules);
    EXPECT_TRUE(plan.deletions.empty());
    EXPECT_EQ("not deleting 3 objects: more than PUBLISH_MAX_DELETE (2)", plan.refusal);
    // Without deletion, nothing goes.
    rules.deleting = false;
    EXPECT_FALSE(makePlan(local, remote, rules).deleting);
}

TEST(Plan, TheDryRunPrintsIt)
{
    LocalSide local;
    local.files = {object("a.html", 12), object("b.html")};
    local.links = {"l"};
    BucketSide remote;
    // c.html and d.html are two of four objects, so the half rule lets them go; l/x is kept by the
    // link.
    remote.objects = {object("b.html", 2), object("c.html"), object("d.html"), object("l/x")};
    PlanRules rules;
    rules.deleting = true;
    const Plan plan = makePlan(local, remote, rules);

    testing::internal::CaptureStdout();
    printPlan(plan, "/site/");
    // The size and the time are printed with nothing between them: 12 and 1700000000 give
    // 121700000000. Only the missing a.html gets these lines; b.html, which is merely changed,
    // starts at its upload line.
    EXPECT_EQ("DirectionUpload:a.html\n121700000000\nupload:/site/a.html ; a.html\ndry run\n"
              "upload:/site/b.html ; b.html\ndry run\n"
              "kept, symbolic link:/site/l\n"
              "delete:c.html\ndry run\n"
              "delete:d.html\ndry run\n",
              testing::internal::GetCapturedStdout());
}

}  // namespace
