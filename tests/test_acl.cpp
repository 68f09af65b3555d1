// S3_convert_acl over a table of access control documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane.h"

namespace {

// Builds access control documents from small string helpers, feeds them to S3_convert_acl and
// compares what comes back. The helpers nest: a grantee body goes into a grant, and an owner and a
// run of grants go into a policy. The table function pairs such documents with the status, owner,
// grant count and grants they must give, and one parameterised test runs once per row. A separate
// test covers the order of a hundred grants, which the table checks by count alone.
const std::string groupPrefix = "http://acs.amazonaws.com";

// An empty name leaves the DisplayName element out instead of writing an empty one. Arguments go
// in unescaped, so a caller that wants an ampersand or angle bracket in the text has to pass the
// entity itself, as the EntitiesInText row does.
std::string owner(const std::string &id, const std::string &name)
{
    std::string xml = "<Owner><ID>" + id + "</ID>";
    if (!name.empty()) {
        xml += "<DisplayName>" + name + "</DisplayName>";
    }
    return xml + "</Owner>";
}

std::string policy(const std::string &ownerXml, const std::string &grants)
{
    return "<AccessControlPolicy xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" + ownerXml +
           "<AccessControlList>" + grants + "</AccessControlList></AccessControlPolicy>";
}

// type fills just the xsi:type attribute. The Email127 row leaves it at CanonicalUser around an
// email body and still expects an email grantee, so the child elements decide the grantee type,
// not this argument.
std::string grant(const std::string &granteeBody, const std::string &permission,
                  const std::string &type = "CanonicalUser")
{
    return "<Grant><Grantee xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xsi:type=\"" + type + "\">" + granteeBody + "</Grantee><Permission>" + permission +
           "</Permission></Grant>";
}

std::string user(const std::string &id, const std::string &name)
{
    std::string xml = "<ID>" + id + "</ID>";
    if (!name.empty()) {
        xml += "<DisplayName>" + name + "</DisplayName>";
    }
    return xml;
}

std::string email(const std::string &address)
{
    return "<EmailAddress>" + address + "</EmailAddress>";
}

// A different prefix with a known path gives a URI that must be refused, which shows that the host
// part is compared as well as the path.
std::string group(const std::string &path, const std::string &prefix = groupPrefix)
{
    return "<URI>" + prefix + path + "</URI>";
}

std::string repeatedGrants(int n)
{
    std::string grants;
    for (int i = 0; i < n; i++) {
        grants += grant(user("id" + std::to_string(i), "n"), "READ");
    }
    return grants;
}

// Which strings are compared depends on type: first alone for an email grantee, both for a
// canonical user, neither for a group.
struct ExpectedGrant
{
    S3GranteeType type;
    std::string first;   // email address or canonical id; empty for groups
    std::string second;  // canonical display name
    S3Permission permission;
};

struct AclCase
{
    // Becomes part of the test name, so it must be unique and hold nothing but letters, digits and
    // underscores, as GoogleTest demands.
    const char *name;
    std::string xml;
    S3Status status;
    std::string ownerId;
    std::string ownerName;
    // Kept apart from the size of grants because some rows, such as Grants100, check the number of
    // grants and list none.
    int count;
    std::vector<ExpectedGrant> grants;
};

const std::string ownerXml = owner("abc123", "alice");
// Owner buffers in the test hold 128 chars. 127 characters and the terminating null fill one
// exactly, and 128 characters are the shortest text that no longer fits.
const std::string c127(127, 'c');
const std::string c128(128, 'c');

// Failing rows also state what was stored before the failure. An owner id of 128 characters leaves
// both owner strings empty, while a display name of 128 leaves the id o in place. With 101 grants
// the status is S3StatusTooManyGrants and the count stays at 100.
std::vector<AclCase> aclCases()
{
    // Two limits sit side by side in the permission rows: 32 characters are still looked up and
    // fail as unknown, 33 fail on length. A document that breaks off inside its second grant is
    // accepted with a count of 1, since a grant counts once it is complete, but a wrong closing
    // tag is a parse failure.
    return {
        {"OwnerFullControl", policy(ownerXml, grant(user("abc123", "alice"), "FULL_CONTROL")),
         S3StatusOK, "abc123", "alice", 1,
         {{S3GranteeTypeCanonicalUser, "abc123", "alice", S3PermissionFullControl}}},
        {"AllUsersRead", policy(ownerXml, grant(group("/groups/global/AllUsers"), "READ", "Group")),
         S3StatusOK, "abc123", "alice", 1, {{S3GranteeTypeAllUsers, "", "", S3PermissionRead}}},
        {"AuthenticatedUsers",
         policy(ownerXml, grant(group("/groups/global/AuthenticatedUsers"), "READ_ACP", "Group")),
         S3StatusOK, "abc123", "alice", 1,
         {{S3GranteeTypeAllAwsUsers, "", "", S3PermissionReadACP}}},
        {"LogDelivery", policy(ownerXml, grant(group("/groups/s3/LogDelivery"), "WRITE", "Group")),
         S3StatusOK, "abc123", "alice", 1,
         {{S3GranteeTypeLogDelivery, "", "", S3PermissionWrite}}},
        {"EmailWinsOverId",
         policy(ownerXml, grant(email("bob@example.com") + user("x", "y"), "WRITE_ACP",
                                "AmazonCustomerByEmail")),
         S3StatusOK, "abc123", "alice", 1,
         {{S3GranteeTypeAmazonCustomerByEmail, "bob@example.com", "", S3PermissionWriteACP}}},
        {"IdWithoutDisplayName", policy(ownerXml, grant(user("def456", ""), "READ")), S3StatusOK,
         "abc123", "alice", 1, {{S3GranteeTypeCanonicalUser, "def456", "", S3PermissionRead}}},
        {"OwnerWithoutDisplayName",
         policy(owner("abc123", ""), grant(user("abc123", ""), "FULL_CONTROL")), S3StatusOK,
         "abc123", "", 1, {{S3GranteeTypeCanonicalUser, "abc123", "", S3PermissionFullControl}}},
        {"SeveralGrantsInOrder",
         policy(ownerXml, grant(user("abc123", "alice"), "FULL_CONTROL") +
                              grant(group("/groups/global/AllUsers"), "READ", "Group") +
                              grant(email("e@x.org"), "WRITE", "AmazonCustomerByEmail")),
         S3StatusOK, "abc123", "alice", 3,
         {{S3GranteeTypeCanonicalUser, "abc123", "alice", S3PermissionFullControl},
          {S3GranteeTypeAllUsers, "", "", S3PermissionRead},
          {S3GranteeTypeAmazonCustomerByEmail, "e@x.org", "", S3PermissionWrite}}},
        {"EntitiesInText", policy(owner("a&amp;b", "x &lt;y&gt;"), ""), S3StatusOK, "a&b",
         "x <y>", 0, {}},
        {"EmptyList", policy(ownerXml, ""), S3StatusOK, "abc123", "alice", 0, {}},
        {"UnfinishedGrantNotCounted",
         "<AccessControlPolicy>" + ownerXml + "<AccessControlList>" +
             grant(user("u1", "n1"), "READ") + "<Grant><Grantee><ID>u2</ID>",
         S3StatusOK, "abc123", "alice", 1, {{S3GranteeTypeCanonicalUser, "u1", "n1", S3PermissionRead}}},
        {"DisplayNameWithoutId", policy(ownerXml, grant("<DisplayName>n</DisplayName>", "READ")),
         S3StatusBadGrantee, "abc123", "alice", 0, {}},
        {"NoGrantee", policy(ownerXml, "<Grant><Permission>READ</Permission></Grant>"),
         S3StatusBadGrantee, "abc123", "alice", 0, {}},
        {"GroupOtherPrefix",
         policy(ownerXml, grant(group("/groups/global/AllUsers", "http://example.com"), "READ",
                                "Group")),
         S3StatusBadGrantee, "abc123", "alice", 0, {}},
        {"GroupUnknownPath", policy(ownerXml, grant(group("/groups/global/Others"), "READ", "Group")),
         S3StatusBadGrantee, "abc123", "alice", 0, {}},
        {"PermissionLowerCase", policy(ownerXml, grant(user("u", "n"), "read")),
         S3StatusBadPermission, "abc123", "alice", 0, {}},
        {"PermissionEmpty", policy(ownerXml, grant(user("u", "n"), "")), S3StatusBadPermission,
         "abc123", "alice", 0, {}},
        {"PermissionMissing",
         policy(ownerXml, "<Grant><Grantee>" + user("u", "n") + "</Grantee></Grant>"),
         S3StatusBadPermission, "abc123", "alice", 0, {}},
        {"Permission32Unknown", policy(ownerXml, grant(user("u", "n"), std::string(32, 'R'))),
         S3StatusBadPermission, "abc123", "alice", 0, {}},
        {"Permission33TooLong", policy(ownerXml, grant(user("u", "n"), std::string(33, 'R'))),
         S3StatusPermissionTooLong, "abc123", "alice", 0, {}},
        {"Grants100", policy(ownerXml, repeatedGrants(100)), S3StatusOK, "abc123", "alice", 100,
         {}},
        {"Grants101", policy(ownerXml, repeatedGrants(101)), S3StatusTooManyGrants, "abc123",
         "alice", 100, {}},
        {"OwnerId127", policy(owner(c127, "alice"), ""), S3StatusOK, c127, "alice", 0, {}},
        {"OwnerId128", policy(owner(c128, "alice"), ""), S3StatusUserIdTooLong, "", "", 0, {}},
        {"OwnerName127", policy(owner("o", c127), ""), S3StatusOK, "o", c127, 0, {}},
        {"OwnerName128", policy(owner("o", c128), ""), S3StatusUserDisplayNameTooLong, "o", "", 0,
         {}},
        {"GranteeId127", policy(ownerXml, grant(user(c127, "n"), "READ")), S3StatusOK, "abc123",
         "alice", 1, {{S3GranteeTypeCanonicalUser, c127, "n", S3PermissionRead}}},
        {"GranteeId128", policy(ownerXml, grant(user(c128, "n"), "READ")), S3StatusUserIdTooLong,
         "abc123", "alice", 0, {}},
        {"GranteeName127", policy(ownerXml, grant(user("u", c127), "READ")), S3StatusOK, "abc123",
         "alice", 1, {{S3GranteeTypeCanonicalUser, "u", c127, S3PermissionRead}}},
        {"GranteeName128", policy(ownerXml, grant(user("u", c128), "READ")),
         S3StatusUserDisplayNameTooLong, "abc123", "alice", 0, {}},
        {"Email127", policy(ownerXml, grant(email(c127), "READ")), S3StatusOK, "abc123", "alice",
         1, {{S3GranteeTypeAmazonCustomerByEmail, c127, "", S3PermissionRead}}},
        {"Email128", policy(ownerXml, grant(email(c128), "READ")), S3StatusEmailAddressTooLong,
         "abc123", "alice", 0, {}},
        {"GroupUri128", policy(ownerXml, grant("<URI>" + c128 + "</URI>", "READ", "Group")),
         S3StatusGroupUriTooLong, "abc123", "alice", 0, {}},
        {"NotWellFormed", "<AccessControlPolicy><Owner><ID>x</Owner>", S3StatusXmlParseFailure,
         "x", "", 0, {}},
    };
}

class ConvertAcl : public ::testing::TestWithParam<AclCase>
{
};

TEST_P(ConvertAcl, Converts)
{
    const AclCase &c = GetParam();
    char ownerId[128];
    char ownerName[128];
    // Starts at -1, which no row expects, so a converter that never writes the count fails even
    // the rows that want 0.
    int count = -1;
    // The converter gets a bare pointer and no capacity, so the array must have room for
    // S3_MAX_ACL_GRANT_COUNT entries, whatever the document holds.
    std::vector<S3AclGrant> grants(S3_MAX_ACL_GRANT_COUNT);

    EXPECT_EQ(c.status, S3_convert_acl(c.xml.c_str(), ownerId, ownerName, &count, grants.data()));
    // Compared as text up to the null. The buffers are not initialised here, so this also needs
    // the converter to terminate both strings when it fails.
    EXPECT_EQ(c.ownerId, ownerId);
    EXPECT_EQ(c.ownerName, ownerName);
    // Stops here on a wrong count, because the entries read below might then never have been
    // filled.
    ASSERT_EQ(c.count, count);
    for (size_t i = 0; i < c.grants.size(); i++) {
        const ExpectedGrant &want = c.grants[i];
        const S3AclGrant &got = grants[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(want.type, got.granteeType);
        EXPECT_EQ(want.permission, got.permission);
        if (want.type == S3GranteeTypeAmazonCustomerByEmail) {
            EXPECT_EQ(want.first, got.grantee.amazonCustomerByEmail.emailAddress);
        }
        else if (want.type == S3GranteeTypeCanonicalUser) {
            EXPECT_EQ(want.first, got.grantee.canonicalUser.id);
            EXPECT_EQ(want.second, got.grantee.canonicalUser.displayName);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Documents, ConvertAcl, ::testing::ValuesIn(aclCases()),
                         [](const ::testing::TestParamInfo<AclCase> &info) {
                             // Gives names such as Documents/ConvertAcl.Converts/EmailWinsOverId
                             // in place of a row index.
                             return std::string(info.param.name);
                         });

TEST(ConvertAclGrants, HundredGrantsKeepTheirOrder)
{
    char ownerId[128];
    char ownerName[128];
    int count = 0;
    std::vector<S3AclGrant> grants(S3_MAX_ACL_GRANT_COUNT);
    ASSERT_EQ(S3StatusOK, S3_convert_acl(policy(ownerXml, repeatedGrants(100)).c_str(), ownerId,
                                         ownerName, &count, grants.data()));
    ASSERT_EQ(100, count);
    for (int i = 0; i < count; i++) {
        // A swapped or dropped grant shows up as a wrong id at its index: entry 42 must hold id42.
        EXPECT_EQ("id" + std::to_string(i), grants[i].grantee.canonicalUser.id);
    }
}

}  // namespace
