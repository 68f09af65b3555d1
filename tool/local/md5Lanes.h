// MD5 of several messages at once. MD5 is one long chain of dependent steps,
// so one message keeps a core's vector units idle; here each message has a
// lane of a vector register and every step works on all lanes together: 8
// messages at once with AVX2, 16 with AVX-512, each at close to the speed of
// one alone. The digests are those of plain MD5, byte for byte.
#ifndef PUBLISH_MD5LANES_H
#define PUBLISH_MD5LANES_H

#include <cstddef>
#include <cstdint>

const unsigned md5MostLanes = 16;

// How many messages this processor hashes at once: 16, 8, or 1 when it has
// neither instruction set (plain MD5 is then the better way).
unsigned md5LaneCount();

// The running state of every lane: word w (A, B, C, D) of lane l is
// words[w][l].
struct Md5LaneState
{
    alignas(64) uint32_t words[4][md5MostLanes];
    void reset(unsigned lane);  // the state before a message's first block
    void digestOf(unsigned lane, unsigned char out[16]) const;
};

// Compresses count consecutive 64-byte blocks of each of the first lanes
// lanes, from blocks[l] for lane l, into its state. lanes is a count that
// md5LaneCount() gave. Every one of them is worked on: a lane with nothing to
// hash still needs count readable blocks (any bytes: its state is simply not
// used afterwards).
void md5CompressLanes(Md5LaneState &state, unsigned lanes, const unsigned char *const *blocks,
                      std::size_t count);

#endif
