// The lanes are GCC vector types, compiled for AVX2 and for AVX-512 in
// functions of their own and chosen at run time: the rest of the program
// stays built for the plain instruction set.
#include "local/md5Lanes.h"

#include <cstring>

namespace {

// Runs the MD5 block function on one, eight or sixteen messages side by side. The state is laid
// out by word, then by lane, so one vector load fetches the same word of every message. A caller
// asks md5LaneCount for the width, resets a lane for each new message, advances all lanes together
// with md5CompressLanes, and takes a lane's result with digestOf. Only whole blocks are handled
// here: the caller appends MD5's padding. These are the words each message starts from.
const uint32_t initialWords[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

// Picks bits: where b has a 1 the result is c's bit, elsewhere d's. MD5_G does the same with d
// choosing between b and c.
#define MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define MD5_G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))
// The operators work element by element on vectors and equally on a plain word, so one macro
// serves every width. Additions wrap at 32 bits, as MD5 requires, and the two shifts together
// rotate left by s.
#define MD5_STEP(f, a, b, c, d, x, k, s)                   \
    a += f(b, c, d) + (x) + static_cast<uint32_t>(k);      \
    a = ((a << (s)) | (a >> (32 - (s)))) + (b);

// One block of every lane: m[j] holds word j of each lane's block. V is a
// vector of lanes, or a plain word for one lane alone.
template <typename V>
inline __attribute__((always_inline)) void compressBlock(V &a0, V &b0, V &c0, V &d0,
                                                         const V *m)
{
    // Work is done on copies, since the words that came in are needed again at the end.
    V a = a0, b = b0, c = c0, d = d0;
    // The variables are not moved between steps; each call names them rotated by one place
    // instead. Each group of 16 steps uses every message word once: first in order, then from 1 in
    // steps of 5, from 5 in steps of 3, and from 0 in steps of 7, all modulo 16. The second group
    // thus begins 1, 6, 11, 0.
    MD5_STEP(MD5_F, a, b, c, d, m[0], 0xd76aa478, 7)
    MD5_STEP(MD5_F, d, a, b, c, m[1], 0xe8c7b756, 12)
    MD5_STEP(MD5_F, c, d, a, b, m[2], 0x242070db, 17)
    MD5_STEP(MD5_F, b, c, d, a, m[3], 0xc1bdceee, 22)
    MD5_STEP(MD5_F, a, b, c, d, m[4], 0xf57c0faf, 7)
    MD5_STEP(MD5_F, d, a, b, c, m[5], 0x4787c62a, 12)
    MD5_STEP(MD5_F, c, d, a, b, m[6], 0xa8304613, 17)
    MD5_STEP(MD5_F, b, c, d, a, m[7], 0xfd469501, 22)
    MD5_STEP(MD5_F, a, b, c, d, m[8], 0x698098d8, 7)
    MD5_STEP(MD5_F, d, a, b, c, m[9], 0x8b44f7af, 12)
    MD5_STEP(MD5_F, c, d, a, b, m[10], 0xffff5bb1, 17)
    MD5_STEP(MD5_F, b, c, d, a, m[11], 0x895cd7be, 22)
    MD5_STEP(MD5_F, a, b, c, d, m[12], 0x6b901122, 7)
    MD5_STEP(MD5_F, d, a, b, c, m[13], 0xfd987193, 12)
    MD5_STEP(MD5_F, c, d, a, b, m[14], 0xa679438e, 17)
    MD5_STEP(MD5_F, b, c, d, a, m[15], 0x49b40821, 22)

    MD5_STEP(MD5_G, a, b, c, d, m[1], 0xf61e2562, 5)
    MD5_STEP(MD5_G, d, a, b, c, m[6], 0xc040b340, 9)
    MD5_STEP(MD5_G, c, d, a, b, m[11], 0x265e5a51, 14)
    MD5_STEP(MD5_G, b, c, d, a, m[0], 0xe9b6c7aa, 20)
    MD5_STEP(MD5_G, a, b, c, d, m[5], 0xd62f105d, 5)
    MD5_STEP(MD5_G, d, a, b, c, m[10], 0x02441453, 9)
    MD5_STEP(MD5_G, c, d, a, b, m[15], 0xd8a1e681, 14)
    MD5_STEP(MD5_G, b, c, d, a, m[4], 0xe7d3fbc8, 20)
    MD5_STEP(MD5_G, a, b, c, d, m[9], 0x21e1cde6, 5)
    MD5_STEP(MD5_G, d, a, b, c, m[14], 0xc33707d6, 9)
    MD5_STEP(MD5_G, c, d, a, b, m[3], 0xf4d50d87, 14)
    MD5_STEP(MD5_G, b, c, d, a, m[8], 0x455a14ed, 20)
    MD5_STEP(MD5_G, a, b, c, d, m[13], 0xa9e3e905, 5)
    MD5_STEP(MD5_G, d, a, b, c, m[2], 0xfcefa3f8, 9)
    MD5_STEP(MD5_G, c, d, a, b, m[7], 0x676f02d9, 14)
    MD5_STEP(MD5_G, b, c, d, a, m[12], 0x8d2a4c8a, 20)

    MD5_STEP(MD5_H, a, b, c, d, m[5], 0xfffa3942, 4)
    MD5_STEP(MD5_H, d, a, b, c, m[8], 0x8771f681, 11)
    MD5_STEP(MD5_H, c, d, a, b, m[11], 0x6d9d6122, 16)
    MD5_STEP(MD5_H, b, c, d, a, m[14], 0xfde5380c, 23)
    MD5_STEP(MD5_H, a, b, c, d, m[1], 0xa4beea44, 4)
    MD5_STEP(MD5_H, d, a, b, c, m[4], 0x4bdecfa9, 11)
    MD5_STEP(MD5_H, c, d, a, b, m[7], 0xf6bb4b60, 16)
    MD5_STEP(MD5_H, b, c, d, a, m[10], 0xbebfbc70, 23)
    MD5_STEP(MD5_H, a, b, c, d, m[13], 0x289b7ec6, 4)
    MD5_STEP(MD5_H, d, a, b, c, m[0], 0xeaa127fa, 11)
    MD5_STEP(MD5_H, c, d, a, b, m[3], 0xd4ef3085, 16)
    MD5_STEP(MD5_H, b, c, d, a, m[6], 0x04881d05, 23)
    MD5_STEP(MD5_H, a, b, c, d, m[9], 0xd9d4d039, 4)
    MD5_STEP(MD5_H, d, a, b, c, m[12], 0xe6db99e5, 11)
    MD5_STEP(MD5_H, c, d, a, b, m[15], 0x1fa27cf8, 16)
    MD5_STEP(MD5_H, b, c, d, a, m[2], 0xc4ac5665, 23)

    MD5_STEP(MD5_I, a, b, c, d, m[0], 0xf4292244, 6)
    MD5_STEP(MD5_I, d, a, b, c, m[7], 0x432aff97, 10)
    MD5_STEP(MD5_I, c, d, a, b, m[14], 0xab9423a7, 15)
    MD5_STEP(MD5_I, b, c, d, a, m[5], 0xfc93a039, 21)
    MD5_STEP(MD5_I, a, b, c, d, m[12], 0x655b59c3, 6)
    MD5_STEP(MD5_I, d, a, b, c, m[3], 0x8f0ccc92, 10)
    MD5_STEP(MD5_I, c, d, a, b, m[10], 0xffeff47d, 15)
    MD5_STEP(MD5_I, b, c, d, a, m[1], 0x85845dd1, 21)
    MD5_STEP(MD5_I, a, b, c, d, m[8], 0x6fa87e4f, 6)
    MD5_STEP(MD5_I, d, a, b, c, m[15], 0xfe2ce6e0, 10)
    MD5_STEP(MD5_I, c, d, a, b, m[6], 0xa3014314, 15)
    MD5_STEP(MD5_I, b, c, d, a, m[13], 0x4e0811a1, 21)
    MD5_STEP(MD5_I, a, b, c, d, m[4], 0xf7537e82, 6)
    MD5_STEP(MD5_I, d, a, b, c, m[11], 0xbd3af235, 10)
    MD5_STEP(MD5_I, c, d, a, b, m[2], 0x2ad7d2bb, 15)
    MD5_STEP(MD5_I, b, c, d, a, m[9], 0xeb86d391, 21)

    a0 += a;
    // Adding the incoming words chains the blocks: the sums are the input of the lane's next
    // block.
    b0 += b;
    c0 += c;
    d0 += d;
}

// Word j of block n of every lane goes to lane l of m[j]: the blocks lie
// apart, so they are turned into columns through a small table.
template <typename V, unsigned W>
inline __attribute__((always_inline)) void compressLanes(Md5LaneState &state,
                                                         const unsigned char *const *blocks,
                                                         std::size_t count)
{
    V a, b, c, d;
    // Copies the first W lanes of each row, so lanes from W up are neither read nor changed.
    std::memcpy(&a, state.words[0], sizeof a);
    std::memcpy(&b, state.words[1], sizeof b);
    std::memcpy(&c, state.words[2], sizeof c);
    std::memcpy(&d, state.words[3], sizeof d);
    alignas(64) uint32_t columns[16][W];
    V m[16];
    // The four vectors stay in a to d from block to block and go back to the state once, after the
    // loop. With a count of 0 the state is left as it was.
    for (std::size_t n = 0; n < count; ++n) {
        for (unsigned l = 0; l < W; ++l) {
            // Every one of the W pointers must have 64 * count readable bytes behind it, even for
            // a lane whose result nobody wants.
            const unsigned char *block = blocks[l] + 64 * n;
            for (unsigned j = 0; j < 16; ++j) {
                // Least significant byte first, as MD5 reads its words.
                const unsigned char *word = block + 4 * j;
                // Bytes 01 02 03 04 give 0x04030201, whatever the processor's byte order. The
                // casts come before the shifts because a byte would otherwise become a signed int,
                // which a shift by 24 can overflow.
                columns[j][l] = static_cast<uint32_t>(word[0]) |
                                static_cast<uint32_t>(word[1]) << 8 |
                                static_cast<uint32_t>(word[2]) << 16 |
                                static_cast<uint32_t>(word[3]) << 24;
            }
        }
        // columns and m have the same size, 16 rows of W words, so row j becomes vector m[j].
        std::memcpy(m, columns, sizeof m);
        compressBlock(a, b, c, d, m);
    }
    std::memcpy(state.words[0], &a, sizeof a);
    std::memcpy(state.words[1], &b, sizeof b);
    std::memcpy(state.words[2], &c, sizeof c);
    std::memcpy(state.words[3], &d, sizeof d);
}

#if defined(__x86_64__) && defined(__GNUC__)
// Tells md5CompressLanes that the two wide functions exist.
#define MD5_LANES_SIMD 1

// The size is in bytes: 32 hold eight 4-byte words, 64 hold sixteen.
typedef uint32_t Lanes8 __attribute__((vector_size(32)));
typedef uint32_t Lanes16 __attribute__((vector_size(64)));

// The templates are forced inline so that their code is built with this function's instruction
// set. It may run only on a processor that has AVX2; compress16 needs AVX-512 in the same way.
__attribute__((target("avx2"))) void compress8(Md5LaneState &state,
                                               const unsigned char *const *blocks,
                                               std::size_t count)
{
    compressLanes<Lanes8, 8>(state, blocks, count);
}

__attribute__((target("avx512f"))) void compress16(Md5LaneState &state,
                                                   const unsigned char *const *blocks,
                                                   std::size_t count)
{
    compressLanes<Lanes16, 16>(state, blocks, count);
}

unsigned processorLanes()
{
    // Needed before the checks below if this is reached while static objects are still being
    // constructed.
    __builtin_cpu_init();
    // The widest set is asked for first, since a processor with AVX-512 would pass the AVX2 check
    // too.
    if (__builtin_cpu_supports("avx512f")) {
        return 16;
    }
    return __builtin_cpu_supports("avx2") ? 8 : 1;
}
#else
unsigned processorLanes()
{
    return 1;
}
#endif

}  // namespace

unsigned md5LaneCount()
{
    // The processor is asked once, on the first call; the language makes this initialization safe
    // between threads.
    static const unsigned own = processorLanes();
    return own;
}

// Touches one lane only, so a new message can start while the other lanes are in the middle of
// theirs.
void Md5LaneState::reset(unsigned lane)
{
    for (unsigned w = 0; w < 4; ++w) {
        words[w][lane] = initialWords[w];
    }
}

// Writes each word least significant byte first: 0x67452301 comes out as 01 23 45 67. The result
// is the message's MD5 only once its padded last block has been compressed.
void Md5LaneState::digestOf(unsigned lane, unsigned char out[16]) const
{
    for (unsigned w = 0; w < 4; ++w) {
        const uint32_t word = words[w][lane];
        for (unsigned i = 0; i < 4; ++i) {
            out[4 * w + i] = static_cast<unsigned char>(word >> (8 * i));
        }
    }
}

void md5CompressLanes(Md5LaneState &state, unsigned lanes, const unsigned char *const *blocks,
                      std::size_t count)
{
#ifdef MD5_LANES_SIMD
    // A width of 16 or 8 must not exceed what md5LaneCount gave, or the processor meets
    // instructions it lacks. Any other value falls through to the plain version, which advances
    // lane 0 alone.
    switch (lanes) {
    case 16:
        compress16(state, blocks, count);
        return;
    case 8:
        compress8(state, blocks, count);
        return;
    default:
        break;
    }
#else
    (void)lanes;
#endif
    compressLanes<uint32_t, 1>(state, blocks, count);
}
