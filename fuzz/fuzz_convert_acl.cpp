// S3_convert_acl on the whole input as one terminated document, into
// buffers of exactly the documented sizes.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "tolvane.h"

namespace fuzz_convert_acl {

// Converts the input once, then checks all that the call wrote: the count, both owner texts and,
// for each counted grant, its permission and the grantee texts its type selects. The count starts
// at -1, so a call that leaves it unset fails the range check. The status is ignored on purpose of
// the checks, which therefore have to hold for a failed conversion as well. Passing c_str() ends
// the document at the input's first NUL.
FUZZ_TARGET
{
    std::string doc(reinterpret_cast<const char *>(data), size);
    std::unique_ptr<char[]> ownerId(new char[S3_MAX_GRANTEE_USER_ID_SIZE]);
    std::unique_ptr<char[]> ownerDisplayName(new char[S3_MAX_GRANTEE_DISPLAY_NAME_SIZE]);
    std::unique_ptr<S3AclGrant[]> grants(new S3AclGrant[S3_MAX_ACL_GRANT_COUNT]);
    int count = -1;
    S3Status status = S3_convert_acl(doc.c_str(), ownerId.get(), ownerDisplayName.get(),
                                     &count, grants.get());
    (void) status;
    FUZZ_CHECK(count >= 0 && count <= S3_MAX_ACL_GRANT_COUNT);
    FUZZ_CHECK(terminatedWithin(ownerId.get(), S3_MAX_GRANTEE_USER_ID_SIZE));
    FUZZ_CHECK(terminatedWithin(ownerDisplayName.get(), S3_MAX_GRANTEE_DISPLAY_NAME_SIZE));
    for (int i = 0; i < count; i++) {
        const S3AclGrant &g = grants[i];
        // Relies on the enum order, with read as the lowest permission and full control as the
        // highest.
        FUZZ_CHECK(g.permission >= S3PermissionRead && g.permission <= S3PermissionFullControl);
        switch (g.granteeType) {
        case S3GranteeTypeAmazonCustomerByEmail:
            FUZZ_CHECK(terminatedWithin(g.grantee.amazonCustomerByEmail.emailAddress,
                                        S3_MAX_GRANTEE_EMAIL_ADDRESS_SIZE));
            FUZZ_CHECK(g.grantee.amazonCustomerByEmail.emailAddress[0] != 0);
            break;
        case S3GranteeTypeCanonicalUser:
            FUZZ_CHECK(terminatedWithin(g.grantee.canonicalUser.id, S3_MAX_GRANTEE_USER_ID_SIZE));
            FUZZ_CHECK(terminatedWithin(g.grantee.canonicalUser.displayName,
                                        S3_MAX_GRANTEE_DISPLAY_NAME_SIZE));
            FUZZ_CHECK(g.grantee.canonicalUser.id[0] != 0);  // the display name may be empty
            break;
        case S3GranteeTypeAllAwsUsers:
        case S3GranteeTypeAllUsers:
        case S3GranteeTypeLogDelivery:
            break;
        default:
            // A string literal is never null, so its negation is false and this check fails
            // whenever it is reached, printing the text.
            FUZZ_CHECK(!"grantee type out of range");
        }
    }
    return 0;
}

}  // namespace fuzz_convert_acl
