/*
 * Computes MD5 digests of text and files and renders raw bytes as hex or Base64, with OpenSSL
 * doing the digest and Base64 work. Both file functions stream through digestFile and differ only
 * in how the 16 digest bytes are written out.
 */
#include "myS3Common.h"

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <cstdio>

// ---- Digests and encoders ----

MyMD5::MyMD5(bool hexOutput) : ctx(EVP_MD_CTX_new()), bHexOutput(hexOutput)
{
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
}

MyMD5::~MyMD5()
{
    EVP_MD_CTX_free(ctx);
}

void MyMD5::update(const std::string &data)
{
    EVP_DigestUpdate(ctx, data.data(), data.size());
}

// Ends the digest: the context is not initialised again, so one object gives one result and takes
// no data afterwards.
std::string MyMD5::finalize()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, digest, &length);
    std::string raw(reinterpret_cast<const char *>(digest), length);
    return bHexOutput ? convertToHex(raw) : raw;
}

MyBase64Encoder::MyBase64Encoder()
{
    BIO *filter = BIO_new(BIO_f_base64());
    BIO *sink = BIO_new(BIO_s_mem());
    // Without this flag the filter adds line feeds to its output, which a header value cannot
    // carry.
    BIO_set_flags(filter, BIO_FLAGS_BASE64_NO_NL);
    // The filter is the head of the chain, so freeing the chain releases the sink too.
    chain = BIO_push(filter, sink);
}

MyBase64Encoder::~MyBase64Encoder()
{
    // Normally finalize() has released the chain already.
    BIO_free_all(chain);
}

void MyBase64Encoder::update(const std::string &data)
{
    BIO_write(chain, data.data(), static_cast<int>(data.size()));
    (void)BIO_flush(chain);
    char *text = nullptr;
    const long length = BIO_get_mem_data(chain, &text);
    if (text) {
        encoded.append(text, static_cast<size_t>(length));
    }
}

std::string MyBase64Encoder::finalize()
{
    BIO_free_all(chain);
    // Null makes the destructor's BIO_free_all do nothing instead of freeing the chain twice.
    chain = nullptr;
    return encoded;
}

// Streams the file through an MD5 in 1024-byte chunks; the first empty read
// (end of file or error) ends it.
static bool digestFile(const std::string &path, bool hexOutput, std::string &digest)
{
    FILE *file = std::fopen(path.c_str(), "r");
    if (!file) {
        return false;
    }
    MyMD5 md5(hexOutput);
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        md5.update(std::string(buffer, n));
    }
    std::fclose(file);
    digest = md5.finalize();
    return true;
}

bool calculateMD5Hex(const std::string &path, std::string &out)
{
    return digestFile(path, true, out);
}

bool calculateMD5Base64(const std::string &path, std::string &out)
{
    std::string raw;
    if (!digestFile(path, false, raw)) {
        return false;
    }
    // The raw bytes are encoded, not their hex text: 16 bytes give 24 characters, where 32 hex
    // digits would give 44.
    MyBase64Encoder encoder;
    encoder.update(raw);
    out = encoder.finalize();
    return true;
}

std::string convertToHex(const std::string &data)
{
    std::string hex;
    hex.reserve(data.size() * 2);
    for (char c : data) {
        // Plain char may be signed, and a byte such as 0xe9 would then shift as a negative number.
        const unsigned char byte = static_cast<unsigned char>(c);
        hex += ch2hex(byte >> 4);
        hex += ch2hex(byte & 0x0f);
    }
    return hex;
}

// Expects n from 0 to 15; 11 gives 'a' + 1, which is 'b'.
char ch2hex(unsigned char n)
{
    return static_cast<char>(n < 10 ? '0' + n : 'a' + (n - 10));
}
