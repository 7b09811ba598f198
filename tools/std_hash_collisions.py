#!/usr/bin/env python3
"""Finds texts that share one libstdc++ std::hash (64-bit), for the tests and
the benchmark of names chosen to collide.

    python3 tools/std_hash_collisions.py [--pairs K] [--cpp PATH]

Prints (or writes as a C++ header, tests/support/std_hash_collisions.h) K
pairs of 8-byte blocks of letters and digits. Every text made of one block of
each pair, in order, that takes the second block of an even number of pairs
has the same std::hash as every other such text of the same prefix and tail:
K pairs give 2^(K-1) texts. The blocks are valid UTF-8 on their own, so every
such text is too, and need no escape in a literal.

How: libstdc++ hashes a text by a 64-bit Murmur-style loop, seeded with
0xc70f6907 and the length: for each 8-byte word w, h = (h ^ d(w)) * M with
d(w) = mix(w * M) * M and mix(v) = v ^ (v >> 47), then a tail and a final
mix. d is a bijection (M is odd, mix is its own inverse), so for a block A
the block B with d(B) = d(A) ^ 2^63 is found by running d backwards. XOR-ing
the top bit before a multiplication by an odd number flips only the top bit
of the product, so a text that takes B for A leaves the state differing in
the top bit alone, whatever the state was; two such flips cancel. B - A is
then one of two constants, each of which moves some byte of an ASCII block out
of ASCII, so A is drawn from ASCII letters and digits mixed with the 2-byte
letters of U+00C0..U+024F until B is letters and digits too (about one A in
10,000, from a fixed seed). Standard library only; takes about a second.
"""

import argparse
import random

SEED = 0xC70F6907
MUL = (0xC6A4A793 << 32) + 0x5BD1E995
MASK = (1 << 64) - 1
TOP = 1 << 63
BLOCK = 8
ALNUM = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
LATIN = [chr(c) for c in range(0xC0, 0x250) if chr(c).isalpha()]
LETTERS = set(ALNUM) | set(LATIN)
MUL_INV = pow(MUL, -1, 1 << 64)


def mix(v):
    return v ^ (v >> 47)


def block_step(w):
    """d(w): what an 8-byte word (little-endian) XORs into the state."""
    return (mix((w * MUL) & MASK) * MUL) & MASK


def block_step_inverse(d):
    return (mix((d * MUL_INV) & MASK) * MUL_INV) & MASK


def std_hash(data):
    """libstdc++'s std::hash of the bytes, on a 64-bit target."""
    n = len(data)
    h = SEED ^ ((n * MUL) & MASK)
    whole = n - n % BLOCK
    for i in range(0, whole, BLOCK):
        h = ((h ^ block_step(int.from_bytes(data[i:i + BLOCK], "little"))) * MUL) & MASK
    if n % BLOCK:
        h = ((h ^ int.from_bytes(data[whole:], "little")) * MUL) & MASK
    h = (mix(h) * MUL) & MASK
    return mix(h)


def random_block(rng):
    """8 bytes of letters: ASCII ones and 2-byte ones, about half each."""
    out = b""
    while len(out) < BLOCK:
        two = len(out) <= BLOCK - 2 and rng.random() < 0.5
        out += rng.choice(LATIN if two else ALNUM).encode()
    return out


def is_letters(block):
    try:
        return all(c in LETTERS for c in block.decode("utf-8"))
    except UnicodeDecodeError:
        return False


def find_pairs(k, seed=1):
    """K distinct pairs (A, B) of letter blocks with d(B) = d(A) ^ 2^63."""
    rng = random.Random(seed)
    pairs = []
    while len(pairs) < k:
        a = random_block(rng)
        b = block_step_inverse(block_step(int.from_bytes(a, "little")) ^ TOP).to_bytes(BLOCK, "little")
        if is_letters(b) and (a, b) not in pairs:
            pairs.append((a, b))
    return pairs


def texts(prefix, pairs, tail=b""):
    """The 2^(k-1) texts of one hash from k pairs, in the order of a binary
    count over the first k-1 pairs (pair 0 the lowest bit); the last pair
    takes the block that makes the count of second blocks even. A prefix
    whose length is not a multiple of 8 shifts the blocks off the words, so
    it must be one."""
    assert len(prefix) % BLOCK == 0
    k = len(pairs)
    out = []
    for n in range(1 << (k - 1)):
        parity = bin(n).count("1") & 1
        out.append(prefix + b"".join(p[(n >> i) & 1] for i, p in enumerate(pairs[:-1])) + pairs[-1][parity] + tail)
    return out


def cpp_header(pairs):
    rows = "\n".join(f'    {{"{a.decode()}", "{b.decode()}"}},' for a, b in pairs)
    return f"""#pragma once
// Made by `tools/std_hash_collisions.py --pairs {len(pairs)}`: of the texts made of one block
// of each pair, in order (after a prefix of whole 8-byte words, before any
// tail), those that take the second block of an even number of pairs share
// one libstdc++ std::hash, so k pairs give 2^(k-1) such texts.
#include <array>
#include <cstddef>
#include <string_view>

namespace kestrune::testing {{

inline constexpr std::size_t kStdHashPairs = {len(pairs)};
inline constexpr std::array<std::array<std::string_view, 2>, kStdHashPairs> kStdHashBlockPairs = {{{{
{rows}
}}}};

}}  // namespace kestrune::testing
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pairs", type=int, default=16, help="pairs of blocks (2^(K-1) texts)")
    ap.add_argument("--cpp", help="write a C++ header here")
    a = ap.parse_args()
    pairs = find_pairs(a.pairs)
    # Every text checked, up to 2^12 of them, with a prefix and a tail.
    some = texts(b"n:name:_", pairs[:13], b"!x")
    assert len({std_hash(t) for t in some}) == 1 and len(set(some)) == len(some)
    if a.cpp:
        with open(a.cpp, "w") as f:
            f.write(cpp_header(pairs))
    else:
        for x, y in pairs:
            print(x.decode(), y.decode())


if __name__ == "__main__":
    main()
