"""Independent reference values for fingerprint_test.cpp.

A plain SipHash written from the published description (checked here against two published SipHash-2-4
vectors), and the byte streams and JSON texts of the fingerprints written out by hand. Run with python3; it
prints the values the C++ test expects.
"""
import struct

M = (1 << 64) - 1


def rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & M


def siphash(data, k0=0, k1=0, c=1, d=3):
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def sipround():
        v[0] = (v[0] + v[1]) & M; v[1] = rotl(v[1], 13); v[1] ^= v[0]; v[0] = rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & M; v[3] = rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & M; v[3] = rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & M; v[1] = rotl(v[1], 17); v[1] ^= v[2]; v[2] = rotl(v[2], 32)

    n = len(data)
    blocks = [struct.unpack("<Q", data[i:i + 8])[0] for i in range(0, n - n % 8, 8)]
    blocks.append(struct.unpack("<Q", data[n - n % 8:] + b"\0" * (7 - n % 8) + bytes([n & 0xFF]))[0])
    for m in blocks:
        v[3] ^= m
        for _ in range(c):
            sipround()
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d):
        sipround()
    return v[0] ^ v[1] ^ v[2] ^ v[3]


key = struct.unpack("<QQ", bytes(range(16)))
assert siphash(b"", *key, 2, 4) == 0x726FDB47DD0E0E31
assert siphash(bytes(range(15)), *key, 2, 4) == 0xA129CA6149BE45E5


def fingerprint_bytes(b):
    return siphash(struct.pack("<Q", len(b)) + b)


def u64(x):
    return struct.pack("<Q", x & M)


def f64(x):
    return struct.pack("<d", x)


def text(s):
    return s.encode() + b"\xff"


print("siphash13 keyed 00..0f over 00..0e:", siphash(bytes(range(15)), *key))
print("siphash13 keyed 00..0f over 00..3f:", siphash(bytes(range(64)), *key))
print("fingerprint_bytes '':", fingerprint_bytes(b""))
print("fingerprint_bytes 'abc':", fingerprint_bytes(b"abc"))
print("backbone:", fingerprint_bytes(b'{"backbone_id":"b","equipment_category":"e","target_unit":"u"}'))

# The small frame of the test: two nodes, three steps, one covariate channel.
stream = u64(2) + text("a") + text("b\u00e9")
stream += u64(3) + u64(0) + u64(3600) + u64(-3600)
stream += u64(1) + text("hourly")
stream += u64(3) + u64(0) + u64(1) + u64(2)
stream += u64(2) + u64(1) + u64(0)
for v in [1.0, -0.0, 2.5, 3.0, 4.0, 5.0]:
    stream += f64(v)
for w in [0.5, 1.0]:
    stream += f64(w)
for v in [0.1, 0.2, 0.3, 0.4, 0.5, 0.6]:
    stream += f64(v)
frame = siphash(stream)
print("frame:", frame)

print("architecture:", fingerprint_bytes(
    b'{"attention_heads":4,"experts":4,"frequency":"hourly","graph_order":2,"hidden_size":16,"horizon":1,'
    b'"lookback":12,"periodicity":24,"profile":"long_short_fusion","recent_window":12}'))
print("shard data:", fingerprint_bytes(
    b'{"frame":%d,"graph_cutoff":"2024-01-01","node_registry":"reg","shard_policy":"pol"}' % frame))
print("warm start:", fingerprint_bytes(
    b'{"equipment_category":"e","node_registry":"reg","shard_policy":"pol","target_unit":"u"}'))
print("epoch with identity:", fingerprint_bytes(
    b'{"batch_size":32,"epoch":7,"epochs_per_pass":80,"learning_rate":0.01,"normalization":[-1.5,0.25],'
    b'"phase":"LocalAdaptation","shared_fingerprint":18446744073709551615,"weight_decay":0.00001}'))
print("epoch without identity:", fingerprint_bytes(
    b'{"batch_size":8,"epoch":null,"epochs_per_pass":3,"learning_rate":1e-7,"normalization":[1e+16,2.0],'
    b'"phase":"Both","shared_fingerprint":null,"weight_decay":0.0}'))
