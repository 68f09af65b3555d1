// Access control documents: an AccessControlPolicy read into the owner's
// texts and an array of grants. No request is made.
#include <string.h>

#include "simplexml.h"
#include "tolvane.h"
#include "util.h"

// Scheme and host of the service's group grantee URIs.
static const char aclGroupUriPrefixG[] = "http://acs.amazonaws.com";

enum
{
    aclTextCapacity = 127,       // fits a 128-byte public field with its terminator
    // The longest name that permissionFromName accepts, FULL_CONTROL, has 12 characters, so real
    // permissions fit with room to spare.
    aclPermissionCapacity = 32
};

// State carried from one parser callback to the next. The owner pointers, the count and the grant
// array belong to the caller and are written in place, while the texts of the current grant are
// gathered here until its element ends, because only then is it known which kind of grantee they
// describe.
struct ConvertAclData
{
    char *ownerId;
    int ownerIdLen;
    char *ownerDisplayName;
    int ownerDisplayNameLen;
    int *aclGrantCountReturn;
    S3AclGrant *aclGrants;
    char emailAddress[aclTextCapacity + 1];
    int emailAddressLen;
    char userId[aclTextCapacity + 1];
    int userIdLen;
    char userDisplayName[aclTextCapacity + 1];
    int userDisplayNameLen;
    char groupUri[aclTextCapacity + 1];
    int groupUriLen;
    char permission[aclPermissionCapacity + 1];
    int permissionLen;
};

// Empties the texts and their lengths together: appendText continues from the length, and
// finishGrant tests the first character.
static void clearGrantTexts(ConvertAclData *cad)
{
    cad->emailAddress[0] = 0;
    cad->emailAddressLen = 0;
    cad->userId[0] = 0;
    cad->userIdLen = 0;
    cad->userDisplayName[0] = 0;
    cad->userDisplayNameLen = 0;
    cad->groupUri[0] = 0;
    cad->groupUriLen = 0;
    cad->permission[0] = 0;
    cad->permissionLen = 0;
}

// Returns 1 and sets type when uri is the prefix followed by exactly one of the listed paths.
// Otherwise it returns 0 and leaves type untouched.
static int groupGranteeType(const char *uri, S3GranteeType *type)
{
    static const struct
    {
        const char *path;
        S3GranteeType type;
    } groups[] = {
        {"/groups/global/AuthenticatedUsers", S3GranteeTypeAllAwsUsers},
        {"/groups/global/AllUsers", S3GranteeTypeAllUsers},
        {"/groups/s3/LogDelivery", S3GranteeTypeLogDelivery},
    };
    // sizeof counts the terminator, so 1 is taken off, leaving 24. Once the prefix has matched,
    // uri + 24 points at the path or, at worst, at the terminator.
    size_t prefixLen = sizeof(aclGroupUriPrefixG) - 1;
    if (strncmp(uri, aclGroupUriPrefixG, prefixLen)) {
        return 0;
    }
    for (const auto &group : groups) {
        if (!strcmp(uri + prefixLen, group.path)) {
            *type = group.type;
            return 1;
        }
    }
    return 0;
}

// The match is exact and case-sensitive. An empty name matches nothing, so a grant without a
// Permission element ends in S3StatusBadPermission.
static int permissionFromName(const char *name, S3Permission *permission)
{
    static const struct
    {
        const char *name;
        S3Permission permission;
    } permissions[] = {
        {"READ", S3PermissionRead},
        {"WRITE", S3PermissionWrite},
        {"READ_ACP", S3PermissionReadACP},
        {"WRITE_ACP", S3PermissionWriteACP},
        {"FULL_CONTROL", S3PermissionFullControl},
    };
    for (const auto &entry : permissions) {
        if (!strcmp(name, entry.name)) {
            *permission = entry.permission;
            return 1;
        }
    }
    return 0;
}

// Copies a text known to hold at most aclTextCapacity characters.
static void copyAclText(char *dest, const char *src)
{
    size_t n = strlen(src);
    memcpy(dest, src, n + 1);
}

// Turns the gathered texts into the next array entry. An email address wins over an ID, and an ID
// over a group URI. The count rises only after both grantee and permission are accepted, so an
// entry left half written by a failure is not counted.
static S3Status finishGrant(ConvertAclData *cad)
{
    // The count is also the index of the next free entry, so this test must come before the entry
    // is touched.
    if (*cad->aclGrantCountReturn == S3_MAX_ACL_GRANT_COUNT) {
        return S3StatusTooManyGrants;
    }
    S3AclGrant *grant = &cad->aclGrants[*cad->aclGrantCountReturn];
    if (cad->emailAddress[0]) {
        grant->granteeType = S3GranteeTypeAmazonCustomerByEmail;
        copyAclText(grant->grantee.amazonCustomerByEmail.emailAddress, cad->emailAddress);
    }
    else if (cad->userId[0]) {
        // Servers no longer send DisplayName: an ID alone names the user.
        grant->granteeType = S3GranteeTypeCanonicalUser;
        copyAclText(grant->grantee.canonicalUser.id, cad->userId);
        // Without a DisplayName element this copies an empty, terminated string.
        copyAclText(grant->grantee.canonicalUser.displayName, cad->userDisplayName);
    }
    else if (!cad->groupUri[0] || !groupGranteeType(cad->groupUri, &grant->granteeType)) {
        return S3StatusBadGrantee;
    }
    if (!permissionFromName(cad->permission, &grant->permission)) {
        return S3StatusBadPermission;
    }
    (*cad->aclGrantCountReturn)++;
    // Without this, an email address from one grant would outrank the ID of the next, and new text
    // would be appended to the old.
    clearGrantTexts(cad);
    return S3StatusOK;
}

// Handles both text and element ends: null data on the Grant path completes a grant, and null data
// elsewhere is ignored. Text is appended, so a value may arrive in several pieces.
static S3Status convertAclXmlCallback(const char *elementPath, const char *data,
                                      int dataLen, void *callbackData)
{
    ConvertAclData *cad = static_cast<ConvertAclData *>(callbackData);
    static const char grantPath[] = "AccessControlPolicy/AccessControlList/Grant";

    if (!data) {
        if (!strcmp(elementPath, grantPath)) {
            return finishGrant(cad);
        }
        return S3StatusOK;
    }
    // Not static, unlike the tables above, because its entries point into the cad of this call.
    const struct
    {
        const char *path;
        char *field;
        int *len;
        int capacity;
        S3Status tooLong;
    } texts[] = {
        {"AccessControlPolicy/Owner/ID", cad->ownerId, &cad->ownerIdLen, aclTextCapacity,
         S3StatusUserIdTooLong},
        {"AccessControlPolicy/Owner/DisplayName", cad->ownerDisplayName,
         &cad->ownerDisplayNameLen, aclTextCapacity, S3StatusUserDisplayNameTooLong},
        {"AccessControlPolicy/AccessControlList/Grant/Permission", cad->permission,
         &cad->permissionLen, aclPermissionCapacity, S3StatusPermissionTooLong},
        {"AccessControlPolicy/AccessControlList/Grant/Grantee/EmailAddress", cad->emailAddress,
         &cad->emailAddressLen, aclTextCapacity, S3StatusEmailAddressTooLong},
        {"AccessControlPolicy/AccessControlList/Grant/Grantee/ID", cad->userId, &cad->userIdLen,
         aclTextCapacity, S3StatusUserIdTooLong},
        {"AccessControlPolicy/AccessControlList/Grant/Grantee/DisplayName",
         cad->userDisplayName, &cad->userDisplayNameLen, aclTextCapacity,
         S3StatusUserDisplayNameTooLong},
        {"AccessControlPolicy/AccessControlList/Grant/Grantee/URI", cad->groupUri,
         &cad->groupUriLen, aclTextCapacity, S3StatusGroupUriTooLong},
    };
    for (const auto &text : texts) {
        if (!strcmp(elementPath, text.path)) {
            // A text that grows past its field ends the conversion; the field
            // keeps what it held before.
            if (dataLen > text.capacity - *text.len) {
                // With 120 characters held, 7 more just fit, but 8 exceed 127 - 120 and end here.
                return text.tooLong;
            }
            appendText(text.field, text.len, text.capacity, data, dataLen);
            return S3StatusOK;
        }
    }
    // Text of elements not in the table is skipped without an error.
    return S3StatusOK;
}

// The owner buffers need 128 bytes each and aclGrants room for S3_MAX_ACL_GRANT_COUNT entries. The
// outputs are reset before parsing and filled as it goes, so after a failure they may hold the
// owner and the grants completed before it.
S3Status S3_convert_acl(const char *aclXml, char *ownerId, char *ownerDisplayName,
                        int *aclGrantCountReturn, S3AclGrant *aclGrants)
{
    ConvertAclData cad;
    cad.ownerId = ownerId;
    cad.ownerIdLen = 0;
    cad.ownerId[0] = 0;
    cad.ownerDisplayName = ownerDisplayName;
    cad.ownerDisplayNameLen = 0;
    cad.ownerDisplayName[0] = 0;
    cad.aclGrantCountReturn = aclGrantCountReturn;
    *aclGrantCountReturn = 0;
    cad.aclGrants = aclGrants;
    // cad starts uninitialized, so the grant texts must be emptied before the first callback.
    clearGrantTexts(&cad);

    SimpleXml simpleXml;
    simplexml_initialize(&simpleXml, convertAclXmlCallback, &cad);
    // The status is kept rather than returned at once, so that the parser is released on failure
    // too.
    S3Status status = simplexml_add(&simpleXml, aclXml, static_cast<int>(strlen(aclXml)));
    simplexml_deinitialize(&simpleXml);
    return status;
}
