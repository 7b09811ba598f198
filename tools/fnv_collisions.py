#!/usr/bin/env python3
"""Finds texts that share one 64-bit FNV-1a hash, for the tests and the
benchmark of keys chosen to collide.

    python3 tools/fnv_collisions.py [--pairs K] [--prefix TEXT] [--cpp PATH]

Prints (or writes as a C++ header, tests/support/fnv_collisions.h) a prefix
and K pairs of 8-byte blocks: every text made of the prefix followed by one
block of each pair, in order, has the same FNV-1a hash, so K pairs give 2^K
texts. The blocks are letters and digits, so every text is valid UTF-8 and
needs no escape in a literal.

How: with h' = (h XOR c) * P, XOR-ing byte c changes only the low byte l of h,
so h XOR c = h + (t - l) with t = l XOR c, and the next low byte is that of
t * P. Over a block of 8 bytes from h, the state is h * P^8 + sum u_i P^(8-i)
with u_i = t_i - l_i, and the low bytes l_i follow from the block alone. Two
blocks from one start end in one state when e = u - u' has
sum e_i P^(7-i) = 0 mod 2^64: a lattice of determinant 2^64 in Z^8, whose
reduced basis (LLL) holds vectors of entries about 2^8. A vector is made into
two blocks of letters by a search over t, byte by byte. Both blocks of a pair
end in the same state, so the next pair starts from one known low byte.
Standard library only; takes a few seconds.
"""

import argparse
import sys
from fractions import Fraction

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
MASK = (1 << 64) - 1
BLOCK = 8
ALNUM = sorted(set(b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"))


def fnv1a(data, h=FNV_OFFSET):
    for c in data:
        h = ((h ^ c) * FNV_PRIME) & MASK
    return h


def lll(basis, delta=Fraction(3, 4)):
    """The LLL-reduced form of the rows of `basis` (exact, for small dimension)."""
    b = [list(v) for v in basis]
    n = len(b)

    def dot(x, y):
        return sum(p * q for p, q in zip(x, y))

    def gram_schmidt():
        star, mu = [], [[Fraction(0)] * n for _ in range(n)]
        for i in range(n):
            v = [Fraction(x) for x in b[i]]
            for j in range(i):
                mu[i][j] = Fraction(dot(b[i], star[j])) / dot(star[j], star[j])
                v = [x - mu[i][j] * y for x, y in zip(v, star[j])]
            star.append(v)
        return star, mu

    star, mu = gram_schmidt()
    k = 1
    while k < n:
        for j in range(k - 1, -1, -1):
            q = round(mu[k][j])
            if q:
                b[k] = [x - q * y for x, y in zip(b[k], b[j])]
                star, mu = gram_schmidt()
        if dot(star[k], star[k]) >= (delta - mu[k][k - 1] ** 2) * dot(star[k - 1], star[k - 1]):
            k += 1
        else:
            b[k], b[k - 1] = b[k - 1], b[k]
            star, mu = gram_schmidt()
            k = max(k - 1, 1)
    return b


def short_vectors():
    """Short e with sum e_i P^(7-i) = 0 mod 2^64, shortest first: the small
    combinations of the reduced basis. Both blocks of a pair start from one
    low byte, and letters share their top bit, so e_0 stays within 127."""
    weights = [pow(FNV_PRIME, BLOCK - 1 - i, 1 << 64) for i in range(BLOCK)]
    basis = []
    for i in range(BLOCK - 1):
        row = [0] * BLOCK
        row[i] = 1
        row[BLOCK - 1] = -weights[i]
        basis.append(row)
    basis.append([0] * (BLOCK - 1) + [1 << 64])
    reduced = lll(basis)
    found = set()
    for n in range(3 ** BLOCK):
        coefs = [(n // 3 ** j) % 3 - 1 for j in range(BLOCK)]
        e = tuple(sum(c * v[i] for c, v in zip(coefs, reduced)) for i in range(BLOCK))
        if any(e) and abs(e[0]) < 100 and max(map(abs, e)) < 240:
            found.add(e)
    for e in found:
        assert sum(x * w for x, w in zip(e, weights)) % (1 << 64) == 0
    return sorted(found, key=lambda e: (max(map(abs, e)), e))


def realize(e, low, alphabet=ALNUM):
    """Two blocks of `alphabet` bytes whose u differ by `e` from a state whose
    low byte is `low`, or None. The low bytes after byte i follow from t_i
    alone, so a search by (i, l, l') pair meets each such state once."""
    allowed = set(alphabet)
    dead = set()

    def walk(i, l, l2):
        if i == BLOCK:
            return b"", b""
        if (i, l, l2) in dead:
            return None
        for c in alphabet:
            t = l ^ c
            t2 = (t - l) - e[i] + l2
            if not 0 <= t2 <= 255 or (t2 ^ l2) not in allowed:
                continue
            rest = walk(i + 1, (t * FNV_PRIME) & 0xFF, (t2 * FNV_PRIME) & 0xFF)
            if rest is not None:
                return bytes([c]) + rest[0], bytes([t2 ^ l2]) + rest[1]
        dead.add((i, l, l2))
        return None

    return walk(0, low, low)


def find_pairs(prefix, k):
    vectors = short_vectors()
    h = fnv1a(prefix)
    pairs = []
    while len(pairs) < k:
        for e in vectors:
            found = realize(e, h & 0xFF)
            if found and found not in pairs:
                break
        else:
            sys.exit(f"no pair of letter blocks from low byte {h & 0xFF:#x}")
        a, b = found
        assert fnv1a(a, h) == fnv1a(b, h)
        pairs.append(found)
        h = fnv1a(a, h)
    return pairs


def texts(prefix, pairs):
    """All 2^k texts, in the order of a binary count (pair 0 the lowest bit)."""
    out = []
    for n in range(1 << len(pairs)):
        out.append(prefix + b"".join(p[(n >> i) & 1] for i, p in enumerate(pairs)))
    return out


def cpp_header(prefix, pairs):
    rows = "\n".join(f'    {{"{a.decode()}", "{b.decode()}"}},' for a, b in pairs)
    return f"""#pragma once
// Made by `tools/fnv_collisions.py --pairs {len(pairs)} --prefix {prefix.decode()}`: every text of
// kFnvPrefix followed by one block of each pair, in order, has one 64-bit
// FNV-1a hash, so k pairs give 2^k such texts.
#include <array>
#include <cstddef>
#include <string_view>

namespace kestrune::testing {{

inline constexpr std::string_view kFnvPrefix = "{prefix.decode()}";
inline constexpr std::size_t kFnvPairs = {len(pairs)};
inline constexpr std::array<std::array<std::string_view, 2>, kFnvPairs> kFnvBlockPairs = {{{{
{rows}
}}}};

}}  // namespace kestrune::testing
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--pairs", type=int, default=16, help="pairs of blocks (2^K texts)")
    ap.add_argument("--prefix", default="k:", help="the texts' common start (ASCII)")
    ap.add_argument("--cpp", help="write a C++ header here")
    a = ap.parse_args()
    prefix = a.prefix.encode()
    pairs = find_pairs(prefix, a.pairs)
    # Every text checked, up to 2^12 of them.
    some = texts(prefix, pairs[:12])
    assert len({fnv1a(t) for t in some}) == 1 and len(set(some)) == len(some)
    if a.cpp:
        with open(a.cpp, "w") as f:
            f.write(cpp_header(prefix, pairs))
    else:
        print(f"prefix {prefix!r}, hash {fnv1a(prefix + b''.join(p[0] for p in pairs)):#018x}")
        for x, y in pairs:
            print(x.decode(), y.decode())


if __name__ == "__main__":
    main()
