/*
 * Makes a certificate authority and a server certificate in memory and writes both, with their
 * keys, as PEM files. The authority comes first, signed with its own key, because its name and key
 * identifier go into the server certificate and its key signs it. One builder serves both cases
 * and adds extensions from OpenSSL's textual form. The objects sit in owning pointers, so each
 * early return frees what was made so far.
 */
#include "certificates.h"

#include <cstdio>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testsupport {

namespace {

struct Freer {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Cert = std::unique_ptr<X509, Freer>;

bool addExtension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The values hash and keyid are worked out from the subject and issuer given here, so the
    // certificate must already have its public key.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!extension)
        return false;
    // X509_add_ext stores a copy, so the extension is freed whether or not adding worked. Position
    // -1 puts it last.
    bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

// A certificate for key, issued by issuer (itself when null) and signed with signer.
Cert certificate(EVP_PKEY* key, X509* issuer, EVP_PKEY* signer, const char* commonName, long serial,
                 const std::vector<std::pair<int, std::string>>& extensions)
{
    Cert cert(X509_new());
    // Version 2 means X.509 v3, which extensions need. The start lies an hour back, so a clock
    // slightly behind still accepts the certificate; the end is 30 days ahead.
    if (!cert || X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600) || X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1)
        return nullptr;
    for (const auto& extension : extensions)
        if (!addExtension(cert.get(), issuer ? issuer : cert.get(), extension.first, extension.second))
            return nullptr;
    // Signing comes last, as the signature covers the names, dates, key and extensions set above.
    if (X509_sign(cert.get(), signer, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

bool writePem(const std::string& path, X509* cert, EVP_PKEY* key)
{
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out)
        return false;
    bool written = cert ? PEM_write_X509(out, cert) == 1
                        : PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose runs first in the condition, so the file is closed even after a failed write, and an
    // error in flushing counts too.
    return std::fclose(out) == 0 && written;
}

}  // namespace

std::string makeCertificates(const std::string& dir, const std::vector<std::string>& dnsNames)
{
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey)
        return "cannot make EC keys";
    Cert ca = certificate(caKey.get(), nullptr, caKey.get(), "tolvane test CA", 1,
                          {{NID_basic_constraints, "critical,CA:TRUE"},
                           {NID_key_usage, "critical,keyCertSign,cRLSign"},
                           {NID_subject_key_identifier, "hash"}});
    if (!ca)
        return "cannot make the CA certificate";
    // The addresses are IP entries because clients match an address against those and not against
    // DNS names.
    std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
    for (const std::string& name : dnsNames)
        san += ",DNS:" + name;
    Cert server = certificate(serverKey.get(), ca.get(), caKey.get(), "127.0.0.1", 2,
                              {{NID_basic_constraints, "CA:FALSE"},
                               {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                               {NID_ext_key_usage, "serverAuth"},
                               {NID_subject_alt_name, san},
                               {NID_subject_key_identifier, "hash"},
                               {NID_authority_key_identifier, "keyid:always"}});
    if (!server)
        return "cannot make the server certificate";
    if (!writePem(dir + "/ca.pem", ca.get(), nullptr) || !writePem(dir + "/ca.key", nullptr, caKey.get()) ||
        !writePem(dir + "/server.pem", server.get(), nullptr) ||
        !writePem(dir + "/server.key", nullptr, serverKey.get()))
        return "cannot write the certificates into " + dir;
    return "";
}

}  // namespace testsupport
