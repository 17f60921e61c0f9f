// SipHash with C compression rounds per 8-byte block and D finalisation rounds, 64-bit output. One hasher
// takes one continuous byte stream: the digest does not depend on how the stream is cut into writes.
// Fingerprints of stored files and records use SipHash-1-3 with both keys zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zandrel {

template <int C, int D> class SipHasher {
public:
    explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0) noexcept
        : v0_(k0 ^ 0x736f6d6570736575ULL), v1_(k1 ^ 0x646f72616e646f6dULL), v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(const void* data, std::size_t size) noexcept {
        const auto* p = static_cast<const unsigned char*>(data);
        length_ += size;
        // Complete the block that earlier writes left open.
        while (fill_ != 0 && size != 0) {
            tail_ |= std::uint64_t{*p++} << (8 * fill_);
            --size;
            if (++fill_ == 8) {
                compress(tail_);
                tail_ = 0;
                fill_ = 0;
            }
        }
        for (; size >= 8; size -= 8, p += 8)
            compress(load_le(p));
        for (; size != 0; --size)
            tail_ |= std::uint64_t{*p++} << (8 * fill_++);
    }
    void write(std::string_view bytes) noexcept { write(bytes.data(), bytes.size()); }
    void write_u8(std::uint8_t v) noexcept { write(&v, 1); }
    // Little-endian, whatever the machine's order.
    void write_u64(std::uint64_t v) noexcept {
        unsigned char b[8];
        for (int i = 0; i < 8; ++i)
            b[i] = static_cast<unsigned char>(v >> (8 * i));
        write(b, 8);
    }

    // The digest of everything written so far; the hasher itself is unchanged.
    std::uint64_t finish() const noexcept {
        SipHasher h = *this;
        const std::uint64_t last = h.tail_ | (std::uint64_t{h.length_ & 0xff} << 56);
        h.compress(last);
        h.v2_ ^= 0xff;
        for (int i = 0; i < D; ++i)
            h.round();
        return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }
    static std::uint64_t load_le(const unsigned char* p) noexcept {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i)
            v = (v << 8) | p[i];
        return v;
    }
    void round() noexcept {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    void compress(std::uint64_t m) noexcept {
        v3_ ^= m;
        for (int i = 0; i < C; ++i)
            round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0; // bytes of the open block, little-endian
    std::uint64_t length_ = 0;
    int fill_ = 0; // how many bytes the open block holds
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

} // namespace zandrel
